#pragma once

// The update banner above the workspace and its decision sheet for QML, over the account's update
// controller: what the banner shows (updateBannerOf), its texts, the sheet's options, and the
// decision the sheet returns ("restartNow", "waitForActiveRuns", "installOnQuit" or "defer";
// anything else, a dismissal, decides nothing).
//
// Lifetime: made by the launch view for an account graph with an update controller and destroyed
// with it; a decision in flight holds the controller. Runs on the GUI thread.

#include "base/async/listenable.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

namespace trevix {

class FoundationUpdateController;

class UpdateBannerView final : public QObject {
  Q_OBJECT
  // "hidden", "ready" or "installing".
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString updateLabel READ updateLabel CONSTANT)
  Q_PROPERTY(QString promptTitle READ promptTitle CONSTANT)
  Q_PROPERTY(QString promptDescription READ promptDescription CONSTANT)
  Q_PROPERTY(QString restartNowLabel READ restartNowLabel CONSTANT)
  Q_PROPERTY(QString afterActiveWorkLabel READ afterActiveWorkLabel CONSTANT)
  Q_PROPERTY(QString onQuitLabel READ onQuitLabel CONSTANT)
  Q_PROPERTY(QString laterLabel READ laterLabel CONSTANT)

 public:
  explicit UpdateBannerView(std::shared_ptr<FoundationUpdateController> controller,
                            QObject* parent = nullptr);
  ~UpdateBannerView() override;

  QString kind() const;
  QString text() const;
  QString updateLabel() const;
  QString promptTitle() const;
  QString promptDescription() const;
  QString restartNowLabel() const;
  QString afterActiveWorkLabel() const;
  QString onQuitLabel() const;
  QString laterLabel() const;

  // What the decision sheet closed with; a dismissal (undefined, or no decision's name) does
  // nothing. Answers whether a decision was passed on.
  Q_INVOKABLE bool choose(const QVariant& decision);

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<FoundationUpdateController> m_controller;
  Listenable::ListenerId m_listener = 0;
};

}  // namespace trevix
