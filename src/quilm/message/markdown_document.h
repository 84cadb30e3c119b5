#pragma once

// Markdown (CommonMark) parsed into the blocks that the message views lay out: paragraphs and
// headings as rich text of their inline content, code blocks as plain text, quotes and list items
// holding blocks of their own, and the images of a paragraph for the image builder. Inline HTML
// and entities stay text: nothing in a message can load resources or change the view's markup.

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtGui/QColor>

#include <memory>
#include <vector>

namespace trevix {

struct MarkdownInlineStyle {
  QString codeFontFamily;
  double codeFontSize = 13.0;
  QColor codeColor;
  QColor codeBackground;
  QColor linkColor;
};

struct MarkdownImage {
  QString source;
  QString title;
  QString alt;
};

struct MarkdownBlock {
  enum class Kind { paragraph, heading, code, quote, list, item, rule, table, row };
  enum class Align { start, left, center, right };
  Kind kind = Kind::paragraph;
  // Heading level 1 to 6.
  int level = 0;
  // Rich text of the inline content (paragraphs, headings).
  QString html;
  // Code blocks: the code, without its last line break.
  QString text;
  bool ordered = false;
  int start = 1;
  std::vector<MarkdownImage> images;
  // Tables: the number of columns and of header rows at the top; cells: their column's alignment.
  int columns = 0;
  int headerRows = 0;
  Align align = Align::start;
  // Quotes, lists (their items), items (their blocks), tables (their rows) and rows (their cells,
  // paragraphs).
  std::vector<std::unique_ptr<MarkdownBlock>> children;
};

// Where the default image view loads an image address from: https anywhere, http only on
// loopback, data URLs of images, and local regular files by absolute path or file URL. Anything
// else (a relative address with nothing to resolve it against, another scheme, a device, a pipe, a
// missing file) gives an empty URL: the view then shows the alternative text.
QUrl markdownImageUrl(const QString& address);

// The document's top-level blocks.
std::vector<std::unique_ptr<MarkdownBlock>> parseMarkdown(const QString& markdown,
                                                          const MarkdownInlineStyle& style);

// The blocks as QML reads them: maps of kind ("paragraph", "heading", "code", "quote", "list",
// "rule", "table"), html, text, level, ordered, start, images [{source, title, alt}], blocks (of a
// quote), items (of a list: each a list of blocks), and for a table columns, headerRows and rows
// (each a list of cells {html, images, align: "start" | "left" | "center" | "right"}).
QVariantList markdownBlocksToVariant(const std::vector<std::unique_ptr<MarkdownBlock>>& blocks);

}  // namespace trevix
