#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Forty list lines with a heading and a link: far more than 15 lines at 300 pixels.
QString longMarkdown() {
  QString text = QStringLiteral("## Plan\n\nSee [the guide](docs/guide.md) first.\n\n");
  for (int i = 1; i <= 40; ++i) text += QStringLiteral("- step %1 of the **plan**\n").arg(i);
  return text;
}

class MessageViewTest : public test::QuickFixture {
 protected:
  QQuickItem* named(QQuickItem* root, const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }
};

TEST_F(MessageViewTest, ALongMarkdownMessageCollapsesToItsPlainFormUntilExpanded) {
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      property alias expandable: expandable
      Component.onCompleted: Quilm.animationsDisabled = true
      ExpandableMarkdown { id: expandable; objectName: "expandable"; x: 10; y: 10; width: 300 }
    })qml"),
                    400, 800);
  ASSERT_NE(root, nullptr);
  auto* expandable = named(root, "expandable");
  expandable->setProperty("content", longMarkdown());
  flushEvents();
  auto* plain = named(root, "quilm-expandable-markdown-plain");
  auto* full = named(root, "quilm-expandable-markdown-full");
  EXPECT_TRUE(expandable->property("overflows").toBool());
  EXPECT_TRUE(plain->isVisible());
  EXPECT_FALSE(full->isVisible());
  const QString shown = plain->property("text").toString();
  EXPECT_TRUE(
      shown.startsWith(QStringLiteral("Plan\n\nSee the guide first.\n\u2022 step 1 of the plan")))
      << shown.toStdString();

  QMetaObject::invokeMethod(expandable, "toggle");
  flushEvents();
  EXPECT_FALSE(plain->isVisible());
  EXPECT_TRUE(full->isVisible());
  EXPECT_GT(expandable->height(), plain->height());

  // A new text collapses it again; a short one shows its markdown without a toggle.
  expandable->setProperty("content", QString(longMarkdown() + QStringLiteral("- one more\n")));
  flushEvents();
  EXPECT_FALSE(expandable->property("expanded").toBool());
  EXPECT_TRUE(plain->isVisible());
  expandable->setProperty("content", QStringLiteral("Short *note*."));
  flushEvents();
  EXPECT_FALSE(expandable->property("overflows").toBool());
  EXPECT_TRUE(full->isVisible());
  EXPECT_FALSE(named(root, "quilm-expandable-markdown-toggle")->isVisible());
}

TEST_F(MessageViewTest, MarkdownBlocksFollowTheDocumentAndLinksReachTheCaller) {
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.darkPalette
      property var blocks: MessageLayout.blocks(
          "# Title\n\nOne\nline, `code` and [docs](https://example.org/a?b=1&c=2) <b>raw</b>\n\n"
          + "> quoted\n\n```sh\nls -la\n```\n\n3. three\n4. four\n\n![logo](logo.png)", palette)
      property var opened: []
      MessageMarkdown { objectName: "markdown"; width: 380
        markdown: "Go to [docs](docs/guide.md)."
        onOpenLink: function(link) { opened = opened.concat([link]) } }
    })qml"),
                    400, 300);
  ASSERT_NE(root, nullptr);
  const QVariantList blocks = root->property("blocks").toList();
  ASSERT_EQ(blocks.size(), 6);
  const auto block = [&](int i) { return blocks[i].toMap(); };
  EXPECT_EQ(block(0)[QStringLiteral("kind")], QStringLiteral("heading"));
  EXPECT_EQ(block(0)[QStringLiteral("level")], 1);
  const QString paragraph = block(1)[QStringLiteral("html")].toString();
  // The soft break stays a space; raw HTML stays text; the link keeps its target, escaped.
  EXPECT_TRUE(paragraph.startsWith(QStringLiteral("One line, <span"))) << paragraph.toStdString();
  EXPECT_TRUE(paragraph.contains(QStringLiteral("DejaVu Sans Mono")));
  EXPECT_TRUE(
      paragraph.contains(QStringLiteral("<a href=\"https://example.org/a?b=1&amp;c=2\" style=")));
  EXPECT_TRUE(paragraph.contains(QStringLiteral("&lt;b&gt;raw&lt;/b&gt;")));
  EXPECT_EQ(block(2)[QStringLiteral("kind")], QStringLiteral("quote"));
  EXPECT_EQ(block(3)[QStringLiteral("text")], QStringLiteral("ls -la"));
  EXPECT_EQ(block(4)[QStringLiteral("start")], 3);
  const QVariantList items = block(4)[QStringLiteral("items")].toList();
  ASSERT_EQ(items.size(), 2);
  // Each item holds its own blocks: here one paragraph (a tight list has no paragraph marks).
  const QVariantList first = items[0].toList();
  ASSERT_EQ(first.size(), 1);
  EXPECT_EQ(first[0].toMap()[QStringLiteral("kind")], QStringLiteral("paragraph"));
  EXPECT_EQ(first[0].toMap()[QStringLiteral("html")], QStringLiteral("three"));
  const QVariantList images = block(5)[QStringLiteral("images")].toList();
  ASSERT_EQ(images.size(), 1);
  EXPECT_EQ(images[0].toMap()[QStringLiteral("alt")], QStringLiteral("logo"));

  // A tapped link calls onOpenLink with its target; one without a target does nothing.
  auto* markdown = named(root, "markdown");
  QMetaObject::invokeMethod(markdown, "tap", Q_ARG(QVariant, QStringLiteral("docs/guide.md")));
  QMetaObject::invokeMethod(markdown, "tap", Q_ARG(QVariant, QString()));
  EXPECT_EQ(root->property("opened").toList(), QVariantList{QStringLiteral("docs/guide.md")});
}

TEST_F(MessageViewTest, AFailedReceiptOnlyRetriesWithAHandler) {
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      property int retries: 0
      Row {
        MessageReceipt { objectName: "failed"; status: "failed"; onPressed: function() { retries++ } }
        MessageReceipt { objectName: "bare"; status: "failed" }
        MessageReceipt { objectName: "read"; status: "read"; onPressed: function() { retries += 100 } }
      }
    })qml"),
                    200, 100);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(named(root, "failed")->isEnabled());
  EXPECT_FALSE(named(root, "bare")->isEnabled());
  EXPECT_FALSE(named(root, "read")->isEnabled());
}

// A conversation in the workspace at three widths, in both palettes, for a person to look at.
TEST_F(MessageViewTest, ScreenshotsOfTheWorkspaceWithAConversation) {
  const QString qml = QStringLiteral(R"qml(
    AppTheme {
      id: theme
      property bool dark: false
      palette: dark ? Quilm.darkPalette : Quilm.lightPalette
      property alias scaffold: scaffold
      Component.onCompleted: Quilm.animationsDisabled = true
      WorkspaceController { id: controller }
      WorkspaceScaffold {
        id: scaffold
        objectName: "scaffold"
        anchors.fill: parent
        controller: controller
        leftPane: Component { Item { WorkspacePaneHeader { width: parent.width; pane: 0; overlayLabel: "Close"; dockedLabel: "Hide"
            title: Component { Text { value: "Projects"; style: Quilm.titleStyle(AppTheme.palette) } } } } }
        rightPane: Component { Item { WorkspacePaneHeader { width: parent.width; pane: 1; overlayLabel: "Close"; dockedLabel: "Hide"
            title: Component { Text { value: "Tasks"; style: Quilm.titleStyle(AppTheme.palette) } } } } }
        body: Component {
          Item {
           PanelSurface {
            anchors.fill: parent
            anchors.leftMargin: WorkspaceScope.layout.bodyPadding.left
            anchors.rightMargin: WorkspaceScope.layout.bodyPadding.right
            anchors.topMargin: WorkspaceScope.layout.bodyPadding.top
            anchors.bottomMargin: WorkspaceScope.layout.bodyPadding.bottom
            Column {
              x: 16; y: 16; width: parent.width - 32; spacing: 16
              Row { spacing: 8
                WorkspacePaneControl { pane: 0; allowsToggleIcon: true }
                WorkspacePaneControl { pane: 1; allowsToggleIcon: true } }
              UserMessage { width: parent.width; content: "Can you tidy the **build** script?"
                receipt: Component { MessageReceipt { status: "read" } } }
              AgentMessage { width: parent.width
                content: "## Done\n\nI moved the flags into `CMakePresets.json`:\n\n- one preset per build\n- [notes](docs/notes.md)\n\n> Runs in CI too.\n\n```sh\ncmake --preset debug\n```" }
              AgentMessage { width: parent.width; boxed: true; content: "The backend is back online." }
            }
           }
          }
        }
      }
    })qml");
  for (const bool dark : {false, true}) {
    for (const int width : {700, 900, 1200}) {
      auto* root = show(qml, width, 640);
      ASSERT_NE(root, nullptr);
      root->setProperty("dark", dark);
      flushEvents();
      const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
      grab(QStringLiteral("workspace-conversation-%1-%2").arg(width).arg(palette));
      if (width == 700) {
        auto* scaffold = test::findNamed(root, QStringLiteral("scaffold"));
        QMetaObject::invokeMethod(scaffold, "openPane", Q_ARG(int, 0), Q_ARG(QJSValue, QJSValue()));
        advance(100ms);
        grab(QStringLiteral("workspace-overlay-%1-%2").arg(width).arg(palette));
      }
    }
  }
}

}  // namespace
}  // namespace trevix
