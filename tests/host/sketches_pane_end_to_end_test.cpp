// The Sketches area as the program composes it, on the embedded backend: the composer's sketches
// button shows the gallery in the chat's body, New Sketch opens its page, the title typed there is
// saved after a pause, and the way back returns through the gallery to Main Chat; on an open
// sketch the design editor draws, saves, undoes and redoes, keeps its history over closing and
// reopening, and takes a version written elsewhere after the gesture in progress.

#include "program_window_fixture.h"

#include "shell/features/chat_provider.h"
#include "shell/features/sketch_catalog_provider.h"
#include "shell/features/sketch_workspace_provider.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"

#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(TrevixSketchesPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

class SketchesPaneEndToEndTest : public test::ProgramWindowTest {
 protected:
  // The scene point of a canvas point of the open editor's card.
  QPoint onCard(double x, double y) const {
    QQuickItem* card = named(QStringLiteral("trevix-code-design-canvas-card"));
    return card ? card->mapToScene(QPointF(x, y)).toPoint() : QPoint();
  }
  void drawFrom(QPoint from, QPoint to) {
    mouse(QEvent::MouseButtonPress, from);
    for (int i = 1; i <= 8; ++i) mouse(QEvent::MouseMove, from + (to - from) * i / 8);
    mouse(QEvent::MouseButtonRelease, to);
    advance(100ms);
  }
  std::vector<RivuSketch> listed() const {
    return bindings->features()->sketches()->sketchesFor(projectId);
  }
  std::size_t listedElements() const {
    const std::vector<RivuSketch> sketches = listed();
    return sketches.size() == 1 ? sketches[0].elements.size() : 0;
  }
  SketchWorkspaceProviderImpl& area() const {
    return *std::dynamic_pointer_cast<SketchWorkspaceProviderImpl>(
        bindings->features()->sketchWorkspace());
  }
};

TEST_F(SketchesPaneEndToEndTest, TheComposersSketchesButtonOpensTheGalleryAndANewSketchKeepsItsTitle) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-sketches")); }));

  // The composer's sketches button shows the gallery in the chat's body.
  press(QStringLiteral("trevix-code-composer-sketches"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-new-sketch")); }));
  EXPECT_TRUE(bindings->features()->sketchWorkspace()->isOpen());
  QQuickItem* title = named(QStringLiteral("trevix-code-chat-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Sketches"));
  grab(QStringLiteral("workspace-sketch-gallery"));

  // New Sketch opens its page with the title field; the title typed is saved after a pause.
  press(QStringLiteral("trevix-code-new-sketch"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-design-title")); }));
  QQuickItem* field = named(QStringLiteral("trevix-code-design-title"));
  field->forceActiveFocus();
  field->setProperty("cursorPosition", field->property("text").toString().size());
  for (const QChar c : QStringLiteral(" Cart")) key(0, QString(c));
  advance(500ms);
  const std::shared_ptr<SketchCatalogProvider> catalog = bindings->features()->sketches();
  ASSERT_TRUE(waitFor([&] {
    const std::vector<RivuSketch> listed = catalog->sketchesFor(projectId);
    return listed.size() == 1 && listed[0].name.ends_with("Cart");
  }));

  // Back to the gallery, then back to the chat: the Main Chat is selected again.
  press(QStringLiteral("trevix-code-design-editor-back"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-new-sketch")); }));
  press(QStringLiteral("trevix-code-sketches-back"));
  ASSERT_TRUE(waitFor([&] { return !bindings->features()->sketchWorkspace()->isOpen(); }));
  EXPECT_EQ(bindings->features()->chat()->selectedConversationId(), "project-" + projectId);
}

TEST_F(SketchesPaneEndToEndTest, TheDesignEditorDrawsSavesUndoesAndTakesVersionsWrittenElsewhere) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-sketches")); }));
  press(QStringLiteral("trevix-code-composer-sketches"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-new-sketch")); }));
  press(QStringLiteral("trevix-code-new-sketch"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-design-viewport")); }));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-sketch-tools-rail")); }));

  // A stroke with the brush: saved at once, and the save status comes back to saved.
  press(QStringLiteral("trevix-code-design-tool-brush"));
  drawFrom(onCard(900, 900), onCard(1300, 1100));
  ASSERT_TRUE(waitFor([&] { return listedElements() == 1; }));
  ASSERT_TRUE(waitFor([&] { return area().saveStatus() == SketchSaveStatus::saved; }));
  const std::string sketchId = listed()[0].id;
  grab(QStringLiteral("workspace-design-editor"));

  // Undo and redo are saved like any change.
  ASSERT_TRUE(named(QStringLiteral("trevix-code-design-undo"))->isEnabled());
  press(QStringLiteral("trevix-code-design-undo"));
  ASSERT_TRUE(waitFor([&] { return listed().size() == 1 && listed()[0].elements.empty(); }));
  press(QStringLiteral("trevix-code-design-redo"));
  ASSERT_TRUE(waitFor([&] { return listedElements() == 1; }));

  // Closing the sketch and opening it again keeps its history.
  press(QStringLiteral("trevix-code-design-editor-back"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-new-sketch")); }));
  const QString open = QStringLiteral("trevix-code-sketch-open-") + QString::fromStdString(sketchId);
  ASSERT_TRUE(waitFor([&] { return shown(open); }));
  press(open);
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-design-viewport")); }));
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* undo = named(QStringLiteral("trevix-code-design-undo"));
    return undo && undo->isEnabled();
  }));

  // A version written elsewhere during a marquee shows once the marquee ends.
  press(QStringLiteral("trevix-code-design-tool-select"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-design-select-select")); }));
  press(QStringLiteral("trevix-code-design-select-select"));
  advance(300ms);
  const QPoint from = onCard(700, 700);
  mouse(QEvent::MouseButtonPress, from);
  mouse(QEvent::MouseMove, from + QPoint(20, 20));
  mouse(QEvent::MouseMove, from + QPoint(40, 30));
  RivuSketch elsewhere = listed()[0];
  elsewhere.elements.push_back({.id = "surface-agent", .kind = RivuSketchElementKind::surface,
                                .x = 100, .y = 100, .width = 600, .height = 400});
  elsewhere.updatedAtIso8601 = (clock.now() + std::chrono::seconds(1)).toIso8601();
  auto gateway =
      std::dynamic_pointer_cast<RivuFoundationWorkspaceGateway>(bindings->features()->gateway());
  ASSERT_NE(gateway, nullptr);
  test::runTask(gateway->saveSketch(elsewhere));
  ASSERT_TRUE(waitFor([&] { return listedElements() == 2; }));
  EXPECT_FALSE(named(QStringLiteral("trevix-code-sketch-element-surface-agent")));
  mouse(QEvent::MouseButtonRelease, from + QPoint(40, 30));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-sketch-element-surface-agent")); }));
  // It ends the undo history.
  EXPECT_FALSE(named(QStringLiteral("trevix-code-design-undo"))->isEnabled());
}

}  // namespace
}  // namespace trevix
