#include "quilm/message/message_views.h"

#include "quilm/message/markdown_document.h"
#include "quilm/message/markdown_plain_text.h"
#include "quilm/message/message_layout.h"
#include "quilm/reveal/expandable_text_layout.h"

#include <QtGui/QFont>

namespace trevix {

namespace {

// Enough for a long conversation at a couple of widths.
constexpr int kOverflowCacheSize = 4096;
constexpr int kBlockCacheSize = 1024;

}  // namespace

MessageViews::MessageViews(QObject* parent)
    : QObject(parent), m_overflows(kOverflowCacheSize), m_blocks(kBlockCacheSize) {}

MessageViews* MessageViews::create(QQmlEngine*, QJSEngine*) {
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

QString MessageViews::plainText(const QString& markdown) const {
  return QString::fromStdString(MarkdownPlainText::strip(markdown.toStdString()));
}

QUrl MessageViews::imageUrl(const QString& address) const {
  return markdownImageUrl(address);
}

QVariantList MessageViews::blocks(const QString& markdown, const ThemePalette& palette) {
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
  const QVariantList copy = *result;
  m_blocks.insert(key, result);
  return copy;
}

bool MessageViews::overflows(const QString& text, double fontSize, int fontWeight, double width,
                             int maxLines) {
  const QString key = QString::number(width) + QLatin1Char('/') + QString::number(fontSize) +
                      QLatin1Char('/') + QString::number(fontWeight) + QLatin1Char('/') +
                      QString::number(maxLines) + QLatin1Char('/') + text;
  if (const bool* cached = m_overflows.object(key)) {
    ++m_overflowHits;
    return *cached;
  }
  QFont font;
  if (fontSize > 0) font.setPixelSize(static_cast<int>(fontSize));
  if (fontWeight > 0) font.setWeight(static_cast<QFont::Weight>(fontWeight));
  const bool result = textOverflows(text, font, width, maxLines);
  m_overflows.insert(key, new bool(result));
  return result;
}

}  // namespace trevix
