#pragma once

// Markdown (CommonMark) parsed into the blocks that the message views lay out: paragraphs and
// headings as rich text of their inline content, code blocks as plain text, quotes and list items
// holding blocks of their own, and the images of a paragraph for the image builder. Inline HTML
// and entities stay text: nothing in a message can load resources or change the view's markup.

#include <QtCore/QString>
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
  enum class Kind { paragraph, heading, code, quote, list, item, rule };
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
  // Quotes, lists (their items) and items (their blocks).
  std::vector<std::unique_ptr<MarkdownBlock>> children;
};

// The document's top-level blocks.
std::vector<std::unique_ptr<MarkdownBlock>> parseMarkdown(const QString& markdown,
                                                          const MarkdownInlineStyle& style);

// The blocks as QML reads them: maps of kind ("paragraph", "heading", "code", "quote", "list",
// "rule"), html, text, level, ordered, start, images [{source, title, alt}], blocks (of a quote)
// and items (of a list: each a list of blocks).
QVariantList markdownBlocksToVariant(const std::vector<std::unique_ptr<MarkdownBlock>>& blocks);

}  // namespace trevix
