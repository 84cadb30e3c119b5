#pragma once

// The chat views' size rules and fixed texts for QML, as the per-engine singleton `ChatLayout`.
// Owned by its engine.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>

class QJSEngine;
class QQmlEngine;

namespace trevix {

class ChatLayout : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChatLayout)
  QML_SINGLETON
  Q_PROPERTY(QString imageFailureText READ imageFailureText CONSTANT)
  // The box an attachment thumbnail fits in when its message sets no narrower width.
  Q_PROPERTY(double attachmentMaximumWidth READ attachmentMaximumWidth CONSTANT)
  Q_PROPERTY(double attachmentMaximumHeight READ attachmentMaximumHeight CONSTANT)

 public:
  explicit ChatLayout(QObject* parent = nullptr);
  static ChatLayout* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  // {width, height} of an attachment thumbnail (0 for an unknown dimension).
  Q_INVOKABLE QVariantMap attachmentSize(double width, double height, double availableWidth,
                                         double availableHeight) const;
  QString imageFailureText() const;
  static double attachmentMaximumWidth();
  static double attachmentMaximumHeight();
  // The address a markdown image in a message may load from: https on a public host, else empty
  // (its label shows).
  Q_INVOKABLE QString markdownImageSource(const QString& address) const;
};

}  // namespace trevix
