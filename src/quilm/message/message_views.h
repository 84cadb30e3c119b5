#pragma once

// The message views' rules for QML, as the per-engine singleton `MessageLayout`: the width rules,
// the plain form of markdown, the markdown blocks, and whether a text overflows its collapsed
// lines. The overflow measure runs for every long message on every layout, so it is cached by
// text, width and style. Owned by its engine.

#include "quilm/theme/theme_palette.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QCache>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

class QJSEngine;
class QQmlEngine;

namespace trevix {

class MessageViews : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(MessageLayout)
  QML_SINGLETON
  Q_PROPERTY(QString codeFontFamily READ codeFontFamily CONSTANT)
  // The widest an agent's message or a user's bubble is.
  Q_PROPERTY(double agentMaxWidth READ agentMaxWidth CONSTANT)

 public:
  explicit MessageViews(QObject* parent = nullptr);
  static MessageViews* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  // The packaged monospace font of code.
  static QString codeFontFamily();
  static double agentMaxWidth();

  Q_INVOKABLE double agentInset(double screenWidth) const;
  Q_INVOKABLE double maximumBubbleWidth(double availableWidth) const;
  // The plain form of markdown, its tables' columns lined up in the font of that size and weight
  // (0: the default).
  Q_INVOKABLE QString plainText(const QString& markdown, double fontSize, int fontWeight) const;
  // The default image view's source for an image address (empty: show the alternative text).
  Q_INVOKABLE QUrl imageUrl(const QString& address) const;
  Q_INVOKABLE QVariantList blocks(const QString& markdown, const trevix::ThemePalette& palette);
  Q_INVOKABLE bool overflows(const QString& text, double fontSize, int fontWeight, double width,
                             int maxLines);

 private:
  QCache<QString, bool> m_overflows;
  QCache<QString, QVariantList> m_blocks;
};

}  // namespace trevix
