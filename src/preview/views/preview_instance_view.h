#pragma once

// The preview engine's view of its runtime for QML: the presentation and its viewport, the app's
// project content, the boundary key and the frame's rules (how the surface is scaled into the
// space it gets). `changed` follows every notification of the runtime.
//
// Lifetime: made by the view it serves and parented to it; it borrows the runtime, which
// outlives every view it mounts. Runs on the preview engine's loop.

#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace trevix {

class PreviewInstanceRuntimeImpl;

class PreviewInstanceView : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString boundaryKey READ boundaryKey CONSTANT)
  Q_PROPERTY(QString deviceProfile READ deviceProfile CONSTANT)
  Q_PROPERTY(int themeDuration READ themeDuration CONSTANT)
  Q_PROPERTY(bool configured READ configured NOTIFY changed)
  Q_PROPERTY(bool desktop READ desktop NOTIFY changed)
  Q_PROPERTY(int viewportWidth READ viewportWidth NOTIFY changed)
  Q_PROPERTY(int viewportHeight READ viewportHeight NOTIFY changed)
  Q_PROPERTY(QObject* content READ content NOTIFY changed)

 public:
  explicit PreviewInstanceView(PreviewInstanceRuntimeImpl& runtime, QObject* parent = nullptr);
  ~PreviewInstanceView() override;

  static QString title() { return QStringLiteral("Trevix Rivu Preview"); }
  static QString boundaryKey();
  static QString deviceProfile() { return QStringLiteral("iphone-17"); }
  static int themeDuration() { return 200; }
  bool configured() const;
  bool desktop() const;
  int viewportWidth() const;
  int viewportHeight() const;
  QObject* content() const;

  // A box of `boxWidth` × `boxHeight` in the space it gets: scaled down to fit, never up.
  Q_INVOKABLE static double downScale(double width, double height, double boxWidth,
                                      double boxHeight);
  // Content scaled to fit its box either way.
  Q_INVOKABLE static double fitScale(double width, double height, double contentWidth,
                                     double contentHeight);

 Q_SIGNALS:
  void changed();

 private:
  PreviewInstanceRuntimeImpl& m_runtime;
  Listenable::ListenerId m_listener = 0;
};

}  // namespace trevix
