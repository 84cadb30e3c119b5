// The Sketches area as the program composes it, on the embedded backend: the composer's sketches
// button shows the gallery in the chat's body, New Sketch opens its page, the title typed there is
// saved after a pause, and the way back returns through the gallery to Main Chat.

#include "program_window_fixture.h"

#include "shell/features/chat_provider.h"
#include "shell/features/sketch_catalog_provider.h"
#include "shell/features/sketch_workspace_provider.h"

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

class SketchesPaneEndToEndTest : public test::ProgramWindowTest {};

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

}  // namespace
}  // namespace trevix
