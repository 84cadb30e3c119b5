#pragma once

// The lightbox's five texts in English (`LightboxTexts.standardLabels`), for views that are given
// no labels of their own; the application passes its resolved text values instead.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>

namespace trevix {

class LightboxTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QVariantMap standardLabels READ standardLabels CONSTANT)

 public:
  explicit LightboxTexts(QObject* parent = nullptr) : QObject(parent) {}
  static QVariantMap standardLabels();
};

}  // namespace trevix
