#pragma once

// Host screens in a window: a frame with a root navigator, the entry page or a connection sheet
// opened over it, all reading one HostsView over a fake hosts provider.

#include "base/error.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "quilm/theme/theme_palette.h"
#include "shell/views/hosts_view.h"
#include "support/fake_hosts_provider.h"
#include "support/quick_fixture.h"

#include <QtQml/QJSValue>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <memory>

namespace trevix::test {

class HostViewsFixture : public QuickFixture {
 protected:
  HostViewsFixture() {
    hosts->others = {FakeHostsProvider::host("studio", "Studio Mac"),
                     FakeHostsProvider::host("attic", "Attic Mac mini")};
    hosts->available = {FakeHostsProvider::host("studio", "Studio Mac")};
    hosts->selectedId = "studio";
    engine->rootContext()->setContextProperty(QStringLiteral("testHosts"), view);
  }

  // The frame, in the dark or light palette, with the entry page when `entry` holds.
  QQuickItem* showFrame(bool dark, bool entry, int width = 720, int height = 640) {
    // A second frame replaces the first in the window (the fixture still owns the first).
    if (m_frame) m_frame->setParentItem(nullptr);
    return m_frame = show(QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixShell
      AppTheme {
        id: frame
        palette: %1 ? Quilm.darkPalette : Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        property Component sheet: Component { HostConnectionSheet { hosts: testHosts } }
        C.StackView {
          objectName: "navigator"
          anchors.fill: parent
          initialItem: Rectangle {
            color: frame.palette.background
            Item { objectName: "place"; width: 10; height: 10 }
            Loader {
              anchors.fill: parent
              active: %2
              sourceComponent: HostEntryPage { hosts: testHosts }
            }
          }
        }
      })")
                              .arg(dark ? QStringLiteral("true") : QStringLiteral("false"),
                                   entry ? QStringLiteral("true") : QStringLiteral("false")),
                          width, height);
  }

  ModalSheetRoute* openSheet(QQuickItem* frame) {
    ModalSheetOptions options;
    options.barrierColor = QColor::fromRgba(kModalSheetConventionalBarrierColor);
    options.useRootNavigator = true;
    auto* component = frame->property("sheet").value<QQmlComponent*>();
    auto* place = qobject_cast<QQuickItem*>(findNamed(frame, QStringLiteral("place")));
    ModalSheetRoute* route = ModalSheet::open(place, component, options);
    advance(std::chrono::milliseconds(600));
    return route;
  }

  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(findNamed(window()->contentItem(), name));
  }

  // Runs a view's action, as a press would.
  static void press(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QJSValue action = item->property("action").value<QJSValue>();
    if (!action.isCallable()) action = item->property("onPressed").value<QJSValue>();
    ASSERT_TRUE(action.isCallable());
    action.call();
  }

  QQuickItem* m_frame = nullptr;
  std::shared_ptr<FakeHostsProvider> hosts = std::make_shared<FakeHostsProvider>();
  // The engine's: it goes with the views that read it.
  HostsView* view = new HostsView(hosts, engine.get());
};

}  // namespace trevix::test
