/*
 * Builds the Sketches area for tests: a scripted gateway feeds a catalog, the catalog feeds a
 * workspace, and a scope over that workspace is what the QML reads as testScope. A test pushes
 * sketches with list, switches the workspace to the page it wants, shows the area and then finds
 * or clicks items by name. The scope exists from SetUp on, so no page can be shown before that.
 * Waiting is done by advancing the clock, which settle combines with running the queued events.
 */
#pragma once

// The Sketches area as its scope shows it, over a catalog of the scripted gateway and a chat that
// only records, in a window on a ManualClock.

#include "../fake_sketches_gateway.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/views/sketch_workspace_scope.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevix::test {

using namespace std::chrono_literals;

// A sketch with a few of every kind of element.
inline RivuSketch drawnSketch(const std::string& id, const std::string& name,
                              const std::string& updatedAt) {
  RivuSketch sketch = RivuSketch::create("2026-01-01T00:00:00Z", id, "p", name)
                          .copyWith({.updatedAtIso8601 = updatedAt});
  std::vector<RivuSketchElement> elements;
  elements.push_back({.id = "surface-1", .kind = RivuSketchElementKind::surface, .x = 160,
                      .y = 160, .width = 1880, .height = 1880});
  RivuSketchElement stroke{.id = "marker-1", .kind = RivuSketchElementKind::marker, .x = 300,
                           .y = 1500, .width = 1600, .height = 400,
                           .markerStrength = RivuSketchMarkerStrength::bold};
  // Points are relative to the element's x and y. These seventeen form a zigzag from 0 to 1600
  // across, with y going 0, 300, 0 and so on, inside the 1600 by 400 box.
  for (int i = 0; i <= 16; ++i) stroke.points.push_back({i * 100.0, (i % 2) * 300.0});
  elements.push_back(stroke);
  elements.push_back({.id = "shape-1", .kind = RivuSketchElementKind::roundedRectangle, .x = 300,
                      .y = 300, .width = 800, .height = 500});
  elements.push_back({.id = "ellipse-1", .kind = RivuSketchElementKind::ellipse, .x = 1300,
                      .y = 300, .width = 500, .height = 500});
  // The name is also drawn as text, so two sketches that differ in name differ in their picture as
  // well.
  elements.push_back({.id = "text-1", .kind = RivuSketchElementKind::text, .x = 340, .y = 900,
                      .width = 900, .height = 160, .text = name});
  elements.push_back({.id = "note-1", .kind = RivuSketchElementKind::annotation, .x = 1300,
                      .y = 950, .width = 560, .height = 220, .text = "Make the header sticky",
                      .tone = RivuSketchTone::accent});
  elements.push_back({.id = "icon-1", .kind = RivuSketchElementKind::icon, .x = 500, .y = 420,
                      .width = 200, .height = 200, .tone = RivuSketchTone::accent,
                      .iconSet = "material", .iconName = "favorite_border_rounded"});
  return sketch.copyWith({.elements = std::move(elements)});
}

class SketchesViewTest : public QuickFixture {
 protected:
  SketchesViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  // The scope is the engine's child: it goes after the views that read it.
  ~SketchesViewTest() override {
    // The workspace was built over the catalog, so it is disposed first. The flush then runs what
    // is still queued while the members exist.
    workspace->dispose();
    catalog->dispose();
    flushEvents();
  }

  void SetUp() override {
    services->setAnimationsDisabled(true);
    // The project id must match the one list pushes to.
    runTask(catalog->bindProject("p"));
    flushEvents();
    // The engine is the scope's parent and owns it, so the fixture does not delete the pointer it
    // keeps. Attaching a sketch records "sketch to conversation" in attached and sends nothing.
    scope = new SketchWorkspaceScope({.workspace = workspace,
                                      .addSketchReference =
                                          [this](RivuSketch sketch, std::string conversationId)
                                          -> QCoro::Task<void> {
                                        attached.push_back(sketch.id + " to " + conversationId);
                                        co_return;
                                      },
                                      .resolver = std::make_shared<AppStringResolver>(),
                                      .clock = &clock},
                                     engine.get());
    // Set before a test loads its QML, because those strings refer to testScope by name.
    engine->rootContext()->setContextProperty(QStringLiteral("testScope"), scope);
  }

  void list(std::vector<RivuSketch> sketches) {
    gateway->push("p", std::move(sketches));
    settle();
  }
  QQuickItem* showArea(bool dark = false, int width = 640, int height = 560,
                       bool exposed = false) {
    const QString qml = QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixSketches
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            SketchWorkspaceContainer { anchors.fill: parent; scope: testScope }
          }
        }
      })")
                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QQuickItem* root = exposed ? showExposed(qml, width, height) : show(qml, width, height);
    settle();
    return root;
  }
  // Past the area's page fade, during which its navigator takes no input.
  void settle() {
    // The first flush runs queued work, which may start timers. The clock step lets them fire, and
    // the last flush delivers what they queued in turn.
    flushEvents();
    advance(250ms);
    flushEvents();
  }
  QQuickItem* item(const QString& name) const { return namedItem(name); }
  bool shows(const QString& name) const { return showsNamed(name); }
  void click(const QString& name) {
    clickNamed(name);
    settle();
  }

  // The order of these members matters, since they are initialised as declared: the catalog takes
  // the gateway, and the workspace takes the catalog. Moving one above what it takes would hand
  // over a pointer that is not built yet.
  std::shared_ptr<sketches_test::FakeSketchesGateway> gateway =
      std::make_shared<sketches_test::FakeSketchesGateway>();
  std::shared_ptr<SketchCatalogProviderImpl> catalog =
      SketchCatalogProviderImpl::create({.cacheEnabled = false, .gateway = gateway});
  std::shared_ptr<SketchWorkspaceProviderImpl> workspace = SketchWorkspaceProviderImpl::create(
      catalog, std::make_shared<sketches_test::QuietConversations>(), clock);
  SketchWorkspaceScope* scope = nullptr;
  std::vector<std::string> attached;
};

}  // namespace trevix::test
