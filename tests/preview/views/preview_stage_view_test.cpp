// The preview stage's phone as a person drags it and taps its island, offscreen, and the chat's
// design resource over the account's selection: its themed address, a new page per theme, and a
// separately stored phone position per address.

#include "device_frame/trevix_device_profile.h"
#include "preview/launch/preview_resource_provider_impl.h"
#include "preview/screens/design_preview_resource.h"
#include "preview/screens/preview_drag_geometry.h"
#include "preview/views/preview_resource_content.h"
#include "preview/views/preview_stage_model.h"
#include "quick_fixture.h"
#include "shell/texts/app_string_resolver.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

// Tests the preview stage in two ways: plain tests check identities, device layout and themed
// addresses without a window, while fixture tests work with a position registry shared between
// stages. In the scene test a drag writes a normalized position under the stage's identity, and a
// later stage of the same identity reads it back. The resource test follows a selection through to
// an address, a browser page and a stage identity, so a change of theme has to change all three.
// Clock advances and event flushes stand between an action and the checks on its deferred results.
Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

TEST(PreviewStageModel, NamesItselfByTheGivenIdentityElseByItsChildsKey) {
  struct Case {
    const char* identity;
    const char* childKey;
    const char* expected;
  };
  // The first identity is trimmed before use. Three spaces trim to nothing, so the child's key
  // takes over, and with both blank a fixed name remains, so a stage still has a usable key for
  // its stored position.
  const Case cases[] = {
      {"  resource-preview:design:a ", "design:a", "resource-preview:design:a"},
      {"   ", "design:a", "design:a"},
      {"", "", "trevix-code-preview-stage"},
  };
  for (const Case& c : cases) {
    PreviewStageModel stage(std::make_shared<PreviewPositionRegistry>());
    stage.setPreviewIdentity(QString::fromLatin1(c.identity));
    stage.setChildKey(QString::fromLatin1(c.childKey));
    EXPECT_EQ(stage.identity().toStdString(), c.expected) << c.identity;
  }
}

TEST(PreviewStageModel, PlacesTheHandlesOnTheBezelAroundTheScreen) {
  const TrevixDeviceProfile& phone = TrevixDeviceProfile::iphone17();
  const PreviewStageDeviceLayout layout =
      PreviewStageDeviceLayout::of(phone, {1000, 500}, NormalizedPreviewPosition{});
  const QRectF screen = phone.screenRect();
  const QSizeF body = phone.bodyLogicalSize();
  ASSERT_TRUE(layout.shown);
  // The height is the limiting side here, so the scaled body takes all 500 units and the drag
  // factor is that same scale, canvas units per body unit.
  EXPECT_DOUBLE_EQ(layout.scaled.height, 500);
  EXPECT_DOUBLE_EQ(layout.dragFactor, 500 / body.height());
  // A default position is the centre: half of the width left over lies to the left of the phone.
  EXPECT_DOUBLE_EQ(layout.topLeft.x, (1000 - layout.scaled.width) / 2);
  ASSERT_EQ(layout.handles.size(), 4U);
  // Together they cover the body but the screen, without overlapping.
  double area = 0;
  // Handles are measured in unscaled body units, which is why their areas can be compared with the
  // profile's own sizes.
  for (const auto& handle : layout.handles) area += handle.width * handle.height;
  // A gap makes the sum too small and an overlap too large. For a body of 10 by 20 with a screen
  // of 8 by 16, the strips must add up to 200 - 128 = 72.
  EXPECT_NEAR(area, body.width() * body.height() - screen.width() * screen.height(), 1e-6);
  EXPECT_EQ(layout.handles[1].key, "trevix-code-preview-drag-bottom-bezel");
  // The order of the handles is part of the check: index 1 begins where the screen ends below,
  // index 3 where it ends on the right.
  EXPECT_DOUBLE_EQ(layout.handles[1].top, screen.bottom());
  EXPECT_DOUBLE_EQ(layout.handles[3].left, screen.right());

  // One unusable side is enough to show no phone: each canvas pairs a valid side with a zero,
  // negative or infinite one.
  for (const PreviewSize canvas : {PreviewSize{0, 500}, PreviewSize{1000, -1},
                                   PreviewSize{std::numeric_limits<double>::infinity(), 500}}) {
    EXPECT_FALSE(PreviewStageDeviceLayout::of(phone, canvas, {}).shown) << canvas.width;
  }
}

class PreviewStageViewTest : public test::QuickFixture {
 protected:
  PreviewStageViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  QQuickItem* named(const QString& name) const { return namedItem(name); }
  // Returns whole pixels in scene coordinates, the form the drag helper takes. A name that is not
  // found gives (0, 0).
  QPoint centreOf(const QString& name) const {
    QQuickItem* item = named(name);
    if (!item) return {};
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }

  // Shared by the stages of one test and created anew with each test's fixture, so positions carry
  // over between stages but not between tests.
  std::shared_ptr<PreviewPositionRegistry> positions = std::make_shared<PreviewPositionRegistry>();
};

TEST_F(PreviewStageViewTest, ThePhoneIsDraggedByItsBezelToTheEdgeAndKeepsItsPlaceAcrossModels) {
  auto* stage = new PreviewStageModel(positions);
  stage->setPreviewIdentity(QStringLiteral("resource-preview:design:a"));
  stage->setTopPadding(16);
  // Has to be set before the scene is shown, because its bindings look up testStage while loading.
  // The context does not take ownership, so the test deletes the stage itself.
  engine->rootContext()->setContextProperty(QStringLiteral("testStage"), stage);
  ASSERT_NE(show(QStringLiteral(R"(
      import TrevixPreview
      AppTheme {
        palette: Quilm.lightPalette
        PreviewStage {
          anchors.fill: parent
          stage: testStage
          Rectangle { objectName: "test-screen"; anchors.fill: parent; color: "#2a6" }
        }
      })"),
                 1000, 700),
            nullptr);
  advance(100ms);
  const QString device = QStringLiteral("trevix-code-preview-rendered-device-resource-preview:design:a");
  ASSERT_TRUE(showsNamed(device));
  // The sides take 16 units each and the height loses 16 above and 16 below, which leaves a canvas
  // of 968 by 668.
  EXPECT_DOUBLE_EQ(stage->canvasWidth(), 1000 - 32);
  EXPECT_DOUBLE_EQ(stage->canvasHeight(), 700 - 16 - 16);
  EXPECT_NEAR(named(device)->x(), (stage->canvasWidth() - stage->deviceWidth()) / 2, 0.5);
  EXPECT_TRUE(showsNamed(QStringLiteral("test-screen")));
  grab(QStringLiteral("preview-stage-centred"));

  // Dragged far left by the top bezel: it stops at the edge; the stage has no vertical travel.
  const QPoint from = centreOf(QStringLiteral("trevix-code-preview-drag-top-bezel"));
  // Centred, the phone has less than 968 / 2 = 484 units to its left, so a pull of 900 is clamped
  // to fraction 0. The 200 upwards change nothing and y stays at 0.5.
  drag(from, from - QPoint(900, 200));
  EXPECT_EQ(positions->read("resource-preview:design:a"), (NormalizedPreviewPosition{0, 0.5}));
  EXPECT_NEAR(named(device)->x(), 0, 0.5);
  // A press on the screen between the handles is the page's, not a drag.
  const QPoint screen = centreOf(QStringLiteral("test-screen"));
  drag(screen, screen + QPoint(300, 0));
  EXPECT_EQ(positions->read("resource-preview:design:a"), (NormalizedPreviewPosition{0, 0.5}));
  // Halfway back by the right bezel.
  const QPoint right = centreOf(QStringLiteral("trevix-code-preview-drag-right-bezel"));
  const double travel = stage->canvasWidth() - stage->deviceWidth();
  // The phone starts at fraction 0, so moving by half the travel gives about 0.5. The cast drops
  // part of a pixel, 601 / 2 becoming 300, hence the tolerance.
  drag(right, right + QPoint(static_cast<int>(travel / 2), 0));
  EXPECT_NEAR(positions->read("resource-preview:design:a").x, 0.5, 0.02);
  grab(QStringLiteral("preview-stage-dragged"));

  // The island switches the model; the fraction stays.
  const double before = positions->read("resource-preview:design:a").x;
  clickNamed(QStringLiteral("trevix-device-dynamic-island"));
  advance(100ms);
  EXPECT_EQ(stage->profileId(), QStringLiteral("iphone-17-pro-max"));
  // What is stored is a fraction of the travel, not a pixel offset, so it can stay equal while the
  // device's width changes: 0.5 is 300 of a travel of 600 but 280 of 560.
  EXPECT_DOUBLE_EQ(positions->read("resource-preview:design:a").x, before);
  // The second tap also prepares the comparison below: the later stage chooses no model, so this
  // one must be back on the first for their x to agree.
  clickNamed(QStringLiteral("trevix-device-dynamic-island"));
  EXPECT_EQ(stage->profileId(), QStringLiteral("iphone-17"));

  // Another stage of the same identity, made later, finds the phone where it was left.
  PreviewStageModel again(positions);
  again.setPreviewIdentity(QStringLiteral("resource-preview:design:a"));
  // The x comes from the fraction times the free width, so both stages need equal canvases before
  // their positions can be compared.
  again.setCanvasWidth(stage->canvasWidth());
  again.setCanvasHeight(stage->canvasHeight());
  EXPECT_DOUBLE_EQ(again.deviceX(), stage->deviceX());

  // No room: no phone.
  resize(window()->contentItem()->childItems().constFirst(), 20, 10);
  advance(100ms);
  // Less the paddings, an item of 20 by 10 leaves a canvas of -12 by -22, which cannot hold a
  // phone.
  EXPECT_FALSE(showsNamed(device));
  EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join(QLatin1Char('\n')).toStdString();
  // The scene still refers to the stage, so the property is cleared before the delete. The
  // warnings are checked first, since bindings that lose their stage may add their own.
  engine->rootContext()->setContextProperty(QStringLiteral("testStage"), nullptr);
  delete stage;
}

TEST(DesignPreviewResource, ThemesItsAddressAndNamesItsHost) {
  struct Case {
    const char* address;
    bool dark;
    const char* expected;
  };
  // An existing theme parameter is replaced rather than repeated, other parameters such as lang
  // stay in front, and outer spaces go. A blank address stays empty instead of becoming a bare
  // query.
  const Case cases[] = {
      {"https://design.example/ref/", false,
       "https://design.example/ref/?trevixTheme=light&trevixThemeRevision=0"},
      {" https://design.example/ref/?lang=de&trevixTheme=light ", true,
       "https://design.example/ref/?lang=de&trevixTheme=dark&trevixThemeRevision=0"},
      {"  ", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DesignPreviewResource::themedAddress(c.address, c.dark), c.expected) << c.address;
  }
  EXPECT_EQ(DesignPreviewResource().hostLabel(), "design.trevix.app");
  // Text without a host to extract is shown as it stands.
  EXPECT_EQ(DesignPreviewResource("not an address").hostLabel(), "not an address");
}

TEST_F(PreviewStageViewTest, TheResourceFollowsTheSelectionWithAPageAndAPositionPerTheme) {
  const auto resources = std::make_shared<PreviewResourceProviderImpl>();
  auto content = std::make_unique<PreviewResourceContent>(PreviewResourceContent::Sources{
      .clock = &clock, .positions = positions, .resources = resources});
  int notified = 0;
  content->changes().addListener([&] { ++notified; });
  // With nothing selected, the content is closed and has neither a host label nor a page.
  EXPECT_FALSE(content->open());
  EXPECT_EQ(content->hostLabel(), std::nullopt);
  EXPECT_EQ(content->browser(), nullptr);

  resources->select(std::make_shared<DesignPreviewResource>("https://design.example/ref/"));
  flushEvents();
  EXPECT_GT(notified, 0);
  ASSERT_TRUE(content->open());
  EXPECT_EQ(content->hostLabel(), "design.example");
  const QString light = content->address();
  EXPECT_EQ(light, QStringLiteral("https://design.example/ref/?trevixTheme=light&trevixThemeRevision=0"));
  auto* stage = qobject_cast<PreviewStageModel*>(content->stage());
  // The identity contains the whole themed address, so light and dark lead to different keys in
  // the position registry.
  EXPECT_EQ(stage->identity(), QStringLiteral("resource-preview:design:") + light);
  QObject* lightPage = content->browser();
  ASSERT_NE(lightPage, nullptr);
  EXPECT_EQ(lightPage->property("url").toString(), light);
  EXPECT_EQ(lightPage->property("cornerRadius").toDouble(), 59);

  // A position other than the default is stored under the light key, so that finding the default
  // under the dark key proves the two are separate.
  positions->write(stage->identity().toStdString(), {0.1, 0.5});
  content->setDark(true);
  // Checked before the events are flushed: the light page is dropped at once, and the dark one
  // exists only after the flush.
  EXPECT_EQ(content->browser(), nullptr) << "the old page goes first";
  flushEvents();
  EXPECT_TRUE(content->address().contains(QStringLiteral("trevixTheme=dark")));
  EXPECT_NE(content->browser(), nullptr);
  EXPECT_NE(content->browser()->property("url").toString(), light) << "a new page for the theme";
  EXPECT_EQ(positions->read(stage->identity().toStdString()), NormalizedPreviewPosition{})
      << "the dark page's phone has a place of its own";

  content->setWide(false);
  EXPECT_DOUBLE_EQ(content->topPadding(), 88);
  EXPECT_DOUBLE_EQ(stage->sidePadding(), 12);
  content->setWide(true);
  // The stage already in use follows the layout change: its side padding goes from 12 back to 16.
  EXPECT_DOUBLE_EQ(stage->topPadding(), 16);
  EXPECT_DOUBLE_EQ(stage->sidePadding(), 16);

  // An empty address shows the stage with an empty screen.
  resources->select(std::make_shared<DesignPreviewResource>(""));
  EXPECT_TRUE(content->open());
  EXPECT_EQ(content->browser(), nullptr);
  // Closing also clears the selection in the shared provider, not just this content's own state.
  content->close();
  EXPECT_FALSE(content->open());
  EXPECT_EQ(resources->selected(), nullptr);
}

}  // namespace
}  // namespace trevix
