/*
 * Answers QML's layout questions, passing the width and image ones straight to free functions and
 * adding fonts, colours and caching to the rest. Plain text and overflow both measure with a font
 * built from the given size and weight. Parsed blocks and overflow answers go into two caches of
 * the object, so those two methods look up a key first and compute only on a miss.
 */
#include "quilm/message/message_views.h"

#include "quilm/message/markdown_document.h"
#include "quilm/message/markdown_plain_text.h"
#include "quilm/message/message_layout.h"
#include "quilm/reveal/expandable_text_layout.h"

#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>

namespace trevix {

namespace {

// Enough for a long conversation at a couple of widths.
constexpr int kOverflowCacheSize = 4096;
constexpr int kBlockCacheSize = 1024;
// Between the columns of a table in the plain form, about a wide space of the body text.
constexpr double kPlainTableColumnGap = 16;

// The font a view shows text in at that size and weight (0: the default).
QFont messageFont(double fontSize, int fontWeight) {
  QFont font;
  // Whole pixels only: 13.7 becomes 13. Zero or less leaves the default font's own size.
  if (fontSize > 0) font.setPixelSize(static_cast<int>(fontSize));
  if (fontWeight > 0) font.setWeight(static_cast<QFont::Weight>(fontWeight));
  return font;
}

}  // namespace

MessageViews::MessageViews(QObject* parent)
    : QObject(parent), m_overflows(kOverflowCacheSize), m_blocks(kBlockCacheSize) {}

MessageViews* MessageViews::create(QQmlEngine*, QJSEngine*) {
  // No parent is set, since the QML engine takes ownership of a singleton made by its factory.
  return new MessageViews();
}

QString MessageViews::codeFontFamily() {
  return QStringLiteral("DejaVu Sans Mono");
}

double MessageViews::agentMaxWidth() {
  return MessageLayout::kAgentMaxWidth;
}

double MessageViews::agentInset(double screenWidth) const {
  return MessageLayout::agentInset(screenWidth);
}

double MessageViews::maximumBubbleWidth(double availableWidth) const {
  return MessageLayout::maximumBubbleWidth(availableWidth);
}

QString MessageViews::plainText(const QString& markdown, double fontSize, int fontWeight) const {
  const QFontMetricsF metrics(messageFont(fontSize, fontWeight));
  const auto advance = [&metrics](std::string_view text) {
    // The size is passed along because a string_view need not end in a null.
    return metrics.horizontalAdvance(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  };
  return QString::fromStdString(
      MarkdownPlainText::strip(markdown.toStdString(), advance, kPlainTableColumnGap));
}

QUrl MessageViews::imageUrl(const QString& address) const {
  return markdownImageUrl(address);
}

QVariantList MessageViews::blocks(const QString& markdown, const ThemePalette& palette) {
  // The colours are part of the key because they go into the blocks' rich text, so a palette
  // change parses again. The prefix has a fixed length, one letter and three "#rrggbb" names, so
  // it can't run into the markdown.
  const QString key = (palette.dark() ? QStringLiteral("d") : QStringLiteral("l")) +
                      palette.text().name() + palette.fill().name() +
                      palette.accent().name() + markdown;
  if (const QVariantList* cached = m_blocks.object(key)) return *cached;
  const MarkdownInlineStyle style{.codeFontFamily = codeFontFamily(),
                                  .codeFontSize = 13.0,
                                  .codeColor = palette.text(),
                                  .codeBackground = palette.fill(),
                                  .linkColor = palette.accent()};
  auto* result = new QVariantList(markdownBlocksToVariant(parseMarkdown(markdown, style)));
  // Copied before the insert: the cache then owns the pointer and may delete it. The list is
  // implicitly shared, so this is cheap.
  const QVariantList copy = *result;
  m_blocks.insert(key, result);
  return copy;
}

bool MessageViews::overflows(const QString& text, double fontSize, int fontWeight, double width,
                             int maxLines) {
  // The text goes last, so slashes inside it can't be mistaken for the separators before it.
  const QString key = QString::number(width) + QLatin1Char('/') + QString::number(fontSize) +
                      QLatin1Char('/') + QString::number(fontWeight) + QLatin1Char('/') +
                      QString::number(maxLines) + QLatin1Char('/') + text;
  // A null pointer means not cached; a cached false is still a hit.
  if (const bool* cached = m_overflows.object(key)) return *cached;
  const bool result = textOverflows(text, messageFont(fontSize, fontWeight), width, maxLines);
  m_overflows.insert(key, new bool(result));
  return result;
}

}  // namespace trevix
