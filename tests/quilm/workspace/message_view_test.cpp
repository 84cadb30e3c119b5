/*
 * Builds the message views from QML snippets in a window and reads back what they show:
 * visibility, text, sizes and positions. A test finds items by objectName, changes properties or
 * calls QML functions by name, and lets flushEvents run before it looks at the result, since
 * layout and bindings may settle later. Pictures load asynchronously, so the image test also waits
 * for them. The names, property names and map keys used here are strings, so renaming one in the
 * QML shows up only when a test runs.
 */
#include "support/quick_fixture.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Forty list lines with a heading and a link: far more than 15 lines at 300 pixels.
QString longMarkdown() {
  // The blank lines matter: they make the heading, the paragraph and the list separate blocks, and
  // the collapsed text is compared with that structure in mind.
  QString text = QStringLiteral("## Plan\n\nSee [the guide](docs/guide.md) first.\n\n");
  for (int i = 1; i <= 40; ++i) text += QStringLiteral("- step %1 of the **plan**\n").arg(i);
  return text;
}

// A picture of the given size written to `path`; its absolute path, for the default image view.
QString writePicture(const std::filesystem::path& path, int width, int height) {
  QImage picture(width, height, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, so it is filled before it is saved.
  picture.fill(QColor(0x3a, 0x7b, 0xd5));
  const QString file = QString::fromStdString(path.string());
  picture.save(file, "PNG");
  return file;
}

// Adds lookups by name and a wait for pictures to the shared window fixture. The two lookups
// differ in what a miss looks like: `named` gives null, `allNamed` an empty vector.
class MessageViewTest : public test::QuickFixture {
 protected:
  // The cast gives null both when nothing has the name and when the object found is not a visual
  // item, so a test should assert before using a result it isn't sure of.
  QQuickItem* named(QQuickItem* root, const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }
  // Every item below `root` with this name, in tree order.
  static std::vector<QQuickItem*> allNamed(QQuickItem* root, const char* name) {
    std::vector<QQuickItem*> found;
    if (root->objectName() == QLatin1String(name)) found.push_back(root);
    // Follows the visual children rather than the QObject ones, and adds a parent before what is
    // below it. Tests depend on that order when they take the first view for the first picture in
    // the text.
    for (QQuickItem* child : root->childItems()) {
      for (QQuickItem* item : allNamed(child, name)) found.push_back(item);
    }
    return found;
  }
  // Lets the default image views' asynchronous loads finish, within a bound.
  void settleImages(const std::vector<QQuickItem*>& views) {
    // Two hundred rounds are the limit. Running out is not reported here: the function just
    // returns, and a picture still loading then fails the caller's own checks of size and
    // `showsImage`.
    for (int round = 0; round < 200; ++round) {
      bool loading = false;
      for (QQuickItem* view : views) loading = loading || view->property("loading").toBool();
      if (!loading) return;
      // Takes in events from the loader first; the flush after it lets the views react before
      // `loading` is read again.
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
      flushEvents();
    }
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
  // Set after the scene is shown, so the item has its width of 300 when it has to decide whether
  // the text is too long.
  expandable->setProperty("content", longMarkdown());
  flushEvents();
  auto* plain = named(root, "quilm-expandable-markdown-plain");
  auto* full = named(root, "quilm-expandable-markdown-full");
  EXPECT_TRUE(expandable->property("overflows").toBool());
  EXPECT_TRUE(plain->isVisible());
  EXPECT_FALSE(full->isVisible());
  // Ties the view to the plain text rules: the heading mark and the link target are gone, the
  // bullet sign replaces "-", and the blank line before the list is dropped while the one after
  // the heading stays.
  const QString shown = plain->property("text").toString();
  EXPECT_TRUE(
      shown.startsWith(QStringLiteral("Plan\n\nSee the guide first.\n\u2022 step 1 of the plan")))
      << shown.toStdString();

  // `toggle` is a QML function, with no C++ declaration to call, so it goes through the
  // meta-object by name. A misspelt name would only return false and leave the view collapsed,
  // which the next checks catch.
  QMetaObject::invokeMethod(expandable, "toggle");
  flushEvents();
  EXPECT_FALSE(plain->isVisible());
  EXPECT_TRUE(full->isVisible());
  EXPECT_GT(expandable->height(), plain->height());

  // A new text collapses it again; a short one shows its markdown without a toggle.
  expandable->setProperty("content", QString(longMarkdown() + QStringLiteral("- one more\n")));
  flushEvents();
  // Without this reset the view would keep the expanded state of a text that is no longer there.
  EXPECT_FALSE(expandable->property("expanded").toBool());
  EXPECT_TRUE(plain->isVisible());
  expandable->setProperty("content", QStringLiteral("Short *note*."));
  flushEvents();
  // A text that fits has nothing to collapse, so the full form shows although `expanded` was reset
  // just before. Visibility therefore depends on both flags, not on `expanded` alone.
  EXPECT_FALSE(expandable->property("overflows").toBool());
  EXPECT_TRUE(full->isVisible());
  EXPECT_FALSE(named(root, "quilm-expandable-markdown-toggle")->isVisible());
}

TEST_F(MessageViewTest, ACollapsedMessageShowsItsTablesAsRowsOfLinedUpCells) {
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      Component.onCompleted: Quilm.animationsDisabled = true
      ExpandableMarkdown { objectName: "expandable"; x: 10; y: 10; width: 360 }
    })qml"),
                    400, 500);
  ASSERT_NE(root, nullptr);
  auto* expandable = named(root, "expandable");
  // The cells as they should read once their inline marks are gone, in the order header, first
  // row, second row. Row `i` of the output is compared with entry `i` of both lists.
  const QStringList firstCells{QStringLiteral("preset"), QStringLiteral("debug"),
                               QStringLiteral("release with info")};
  const QStringList secondCells{QStringLiteral("type"), QStringLiteral("Debug"),
                                QStringLiteral("Release")};
  const QString table = QStringLiteral(
      "| preset | type |\n|:--|--:|\n| debug | `Debug` |\n| **release** with info | Release |\n\n");
  // The table alone would be short enough to show as Markdown. The long text after it forces the
  // collapsed form, which is the one under test.
  expandable->setProperty("content", QString(table + longMarkdown()));
  flushEvents();
  auto* plain = named(root, "quilm-expandable-markdown-plain");
  ASSERT_TRUE(plain->isVisible());
  const QStringList lines = plain->property("text").toString().split(QLatin1Char('\n'));
  // The lines up to index 4 are read below, so there must be at least five.
  ASSERT_GT(lines.size(), 4);
  // Rows of cells without pipes or the delimiter row, the second column at one place in the
  // view's own font, clear of the widest first cell.
  const QFontMetricsF metrics(plain->property("font").value<QFont>());
  // The third entry, "release with info", is the longest first cell and decides where the second
  // column may start.
  const double widest = metrics.horizontalAdvance(firstCells[2]);
  for (int row = 0; row < 3; ++row) {
    const QString& line = lines[row];
    EXPECT_FALSE(line.contains(QLatin1Char('|'))) << line.toStdString();
    EXPECT_TRUE(line.startsWith(firstCells[row])) << line.toStdString();
    // Searched from the end and with case respected, so "Debug" is not mistaken for the "debug" of
    // the first cell.
    const qsizetype second = line.lastIndexOf(secondCells[row]);
    // Rules out -1 for a missing cell and 0 for a line without a first cell; either would make the
    // width below meaningless.
    ASSERT_GT(second, 0) << line.toStdString();
    const double start = metrics.horizontalAdvance(line.left(second));
    // One pixel of tolerance, because padding is made of whole characters and can't hit every
    // width exactly. The header's own second cell is the reference for the other rows.
    EXPECT_NEAR(start,
                metrics.horizontalAdvance(lines[0].left(lines[0].lastIndexOf(secondCells[0]))), 1)
        << line.toStdString();
    EXPECT_GT(start, widest + 8) << line.toStdString();
  }
  // The blank line after the table is kept, as a paragraph break before the heading text.
  EXPECT_EQ(lines[3], QString());
  EXPECT_EQ(lines[4], QStringLiteral("Plan"));
  grab(QStringLiteral("message-collapsed-table-light"));
}

TEST_F(MessageViewTest, MarkdownBlocksFollowTheDocumentAndLinksReachTheCaller) {
  // In this raw string C++ leaves "\n" as two characters; it is QML that reads them as a line
  // break. In an ordinary literal the break would fall inside the QML string and stop it from
  // parsing.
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
  // Heading, paragraph, quote, code, numbered list and the paragraph with the picture make six.
  // The blocks are then read by index, so the count has to hold first.
  ASSERT_EQ(blocks.size(), 6);
  const auto block = [&](int i) { return blocks[i].toMap(); };
  EXPECT_EQ(block(0)[QStringLiteral("kind")], QStringLiteral("heading"));
  EXPECT_EQ(block(0)[QStringLiteral("level")], 1);
  const QString paragraph = block(1)[QStringLiteral("html")].toString();
  // The soft break stays a space; raw HTML stays text; the link keeps its target, escaped.
  EXPECT_TRUE(paragraph.startsWith(QStringLiteral("One line, <span"))) << paragraph.toStdString();
  // The font of inline code is written into the HTML by name, so changing that font changes this
  // expectation.
  EXPECT_TRUE(paragraph.contains(QStringLiteral("DejaVu Sans Mono")));
  EXPECT_TRUE(
      paragraph.contains(QStringLiteral("<a href=\"https://example.org/a?b=1&amp;c=2\" style=")));
  EXPECT_TRUE(paragraph.contains(QStringLiteral("&lt;b&gt;raw&lt;/b&gt;")));
  EXPECT_EQ(block(2)[QStringLiteral("kind")], QStringLiteral("quote"));
  // Neither the word after the fence nor the last line break belongs to the code text.
  EXPECT_EQ(block(3)[QStringLiteral("text")], QStringLiteral("ls -la"));
  // The list keeps the number it starts with in the source, so the view counts 3, 4 and not 1, 2.
  EXPECT_EQ(block(4)[QStringLiteral("start")], 3);
  const QVariantList items = block(4)[QStringLiteral("items")].toList();
  ASSERT_EQ(items.size(), 2);
  // Each item holds its own blocks: here one paragraph (a tight list has no paragraph marks).
  const QVariantList first = items[0].toList();
  ASSERT_EQ(first.size(), 1);
  EXPECT_EQ(first[0].toMap()[QStringLiteral("kind")], QStringLiteral("paragraph"));
  EXPECT_EQ(first[0].toMap()[QStringLiteral("html")], QStringLiteral("three"));
  // A picture standing alone in its paragraph is listed under `images` of that block, apart from
  // its text, which lets the view place a real item for it.
  const QVariantList images = block(5)[QStringLiteral("images")].toList();
  ASSERT_EQ(images.size(), 1);
  EXPECT_EQ(images[0].toMap()[QStringLiteral("alt")], QStringLiteral("logo"));

  // A tapped link calls onOpenLink with its target; one without a target does nothing.
  auto* markdown = named(root, "markdown");
  // Untyped parameters of a QML function are QVariants to the meta-object system. With
  // Q_ARG(QString, ...) the call would not match the function.
  QMetaObject::invokeMethod(markdown, "tap", Q_ARG(QVariant, QStringLiteral("docs/guide.md")));
  QMetaObject::invokeMethod(markdown, "tap", Q_ARG(QVariant, QString()));
  EXPECT_EQ(root->property("opened").toList(), QVariantList{QStringLiteral("docs/guide.md")});
}

TEST_F(MessageViewTest, ImagesWithoutABuilderShowInTheDefaultView) {
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      property string text
      Column {
        MessageMarkdown { objectName: "plain"; width: 300; markdown: text }
        MessageMarkdown { objectName: "built"; width: 300; markdown: "![logo](https://example.org/logo.png)"
          imageBuilder: Component { Rectangle { objectName: "custom"; property string address
            property string alt; width: 10; height: 10 } } }
      }
    })qml"),
                    400, 600);
  ASSERT_NE(root, nullptr);
  // Has to live until the pictures are loaded, because the folder holds the files the views read;
  // hence a local of the whole test.
  const test::TempDir folder;
  // The markers are numbered so that the text order, wide, gone, small, can differ from the
  // argument order. Both paths go into one `arg` call, so a "%" in the first path is not taken for
  // a marker.
  root->setProperty("text",
                    QStringLiteral("![wide](%2)\n\n![gone](images/logo.png)\n\n![small](%1)")
                        .arg(writePicture(folder / "small.png", 40, 20),
                             writePicture(folder / "wide.png", 900, 300)));
  flushEvents();
  const auto views = allNamed(named(root, "plain"), "quilm-markdown-image");
  // The address that can't be loaded gets a view as well, showing its alternative text, so three
  // are expected and the indexes below follow the text.
  ASSERT_EQ(views.size(), 3u);
  settleImages(views);
  // Never wider than the text, keeping its shape; the alternative text for an address it may
  // not load; at its natural size.
  EXPECT_TRUE(views[0]->property("showsImage").toBool());
  // 900 by 300 has to fit a width of 300, a third of its size, which gives a height of 100.
  EXPECT_EQ(views[0]->width(), 300);
  EXPECT_EQ(views[0]->height(), 100);
  EXPECT_FALSE(views[1]->property("showsImage").toBool());
  auto* alt = named(views[1], "quilm-markdown-image-alt");
  EXPECT_TRUE(alt->isVisible());
  EXPECT_EQ(alt->property("text").toString(), QStringLiteral("gone"));
  // 40 by 20 already fits in 300 and must not be stretched to fill it.
  EXPECT_EQ(views[2]->width(), 40);
  EXPECT_EQ(views[2]->height(), 20);

  // A builder, when given, builds every image instead.
  auto* built = named(root, "built");
  // The web address in this message is therefore handed to the custom item and not to a default
  // view, and the test needs no network.
  EXPECT_TRUE(allNamed(built, "quilm-markdown-image").empty());
  auto* custom = named(built, "custom");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->property("address").toString(), QStringLiteral("https://example.org/logo.png"));
  EXPECT_EQ(custom->property("alt").toString(), QStringLiteral("logo"));
}

TEST_F(MessageViewTest, TablesLayOutInColumnsWithRowsAsHighAsTheirTallestCell) {
  // The width is odd on purpose: half of 301 is 150.5, yet the cells must be 150 wide and start at
  // 150, on whole pixels.
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.darkPalette
      MessageMarkdown { objectName: "markdown"; width: 301
        markdown: "| name | note |\n|---|:---:|\n| a | short |\n"
                  + "| b | a note long enough to wrap over several lines in its column |" }
    })qml"),
                    400, 400);
  ASSERT_NE(root, nullptr);
  const auto rows = allNamed(root, "quilm-markdown-table-row");
  // The header and two body rows; the delimiter row only sets the alignment and gets no item.
  ASSERT_EQ(rows.size(), 3u);
  const auto cellsOf = [&](QQuickItem* row) { return allNamed(row, "quilm-markdown-table-cell"); };
  for (QQuickItem* row : rows) {
    const auto cells = cellsOf(row);
    ASSERT_EQ(cells.size(), 2u);
    // Equal columns over the width, side by side; both cells of a row equally high.
    EXPECT_EQ(cells[0]->width(), 150);
    EXPECT_EQ(cells[1]->x(), 150);
    EXPECT_EQ(cells[0]->height(), cells[1]->height());
  }
  // The rows follow one another without a gap, so a row's place depends on the heights of those
  // before it.
  EXPECT_EQ(rows[1]->y(), rows[0]->y() + rows[0]->height());
  // The second body row wraps in its 150 pixels and the first does not. More than twice the height
  // shows the row grew with its text.
  EXPECT_GT(rows[2]->height(), 2 * rows[1]->height());
}

TEST_F(MessageViewTest, ListBulletsSitOnTheFirstLinesBaseline) {
  // The four items begin with a different kind of block each: a paragraph, a heading, a code block
  // and a quote. Each has its own distance from the top to its first line of text.
  auto* root = show(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      MessageMarkdown { objectName: "markdown"; width: 300
        markdown: "- plain item\n- # A heading item\n- ```\n  code item\n  ```\n- > quoted item" }
    })qml"),
                    400, 600);
  ASSERT_NE(root, nullptr);
  const auto bullets = allNamed(root, "quilm-markdown-bullet");
  const auto items = allNamed(root, "quilm-markdown-item");
  ASSERT_EQ(bullets.size(), 4u);
  ASSERT_EQ(items.size(), 4u);
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    SCOPED_TRACE(i);
    // The baseline offset counts from the item's own top, so `y` is added to bring both sides to
    // the same origin.
    const double bulletBaseline =
        bullets[i]->y() + bullets[i]->property("baselineOffset").toDouble();
    // The named item has an `item` property holding what it loaded, and it is that inner object
    // which knows where its first line sits.
    QQuickItem* blocks = qvariant_cast<QQuickItem*>(items[i]->property("item"));
    ASSERT_NE(blocks, nullptr);
    const double textBaseline = items[i]->y() + blocks->property("firstBaseline").toDouble();
    EXPECT_NEAR(bulletBaseline, textBaseline, 0.5);
    // Two baselines left at zero would also agree, so the closeness above proves something only
    // together with this.
    EXPECT_GT(textBaseline, 0);
  }
  // The heading's first line is taller than the bullet's: the bullet moves down to it.
  EXPECT_GT(bullets[1]->y(), bullets[0]->y());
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
  // Two things must hold for the receipt to take presses: a failed status and a handler. The
  // second receipt lacks the handler and the third has one but was read, so neither is enabled.
  EXPECT_TRUE(named(root, "failed")->isEnabled());
  EXPECT_FALSE(named(root, "bare")->isEnabled());
  EXPECT_FALSE(named(root, "read")->isEnabled());
}

}  // namespace
}  // namespace trevix
