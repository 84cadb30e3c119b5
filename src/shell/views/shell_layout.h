#pragma once

// The shell views' size rules for QML, as the per-engine singleton `ShellLayout`: the request
// evidence's thumbnails. Owned by its engine.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>

class QJSEngine;
class QQmlEngine;

namespace trevix {

class ShellLayout : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ShellLayout)
  QML_SINGLETON
  Q_PROPERTY(double evidenceThumbnailSize READ evidenceThumbnailSize CONSTANT)
  Q_PROPERTY(double evidenceSpacing READ evidenceSpacing CONSTANT)

 public:
  explicit ShellLayout(QObject* parent = nullptr);
  static ShellLayout* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  static double evidenceThumbnailSize();
  static double evidenceSpacing();
};

}  // namespace trevix
