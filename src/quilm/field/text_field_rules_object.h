#pragma once

// The text field's rules for its view, as the QML singleton `TextFieldRules`.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>

namespace trevix {

class TextFieldRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(TextFieldRules)
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QString caption(const QString& label, const QString& hint) const;
};

}  // namespace trevix
