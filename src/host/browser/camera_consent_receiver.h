#pragma once

// What the camera consent dialog calls with the user's answer; it only hands it on. Kept apart so
// that moc reads Qt's headers alone.
//
// Lifetime: a child of its dialog. GUI thread only.

#include <QtCore/QObject>

#include <functional>
#include <utility>

namespace trevix {

class CameraConsentReceiver : public QObject {
  Q_OBJECT

 public:
  CameraConsentReceiver(QObject* dialog, std::function<void(bool)> answered)
      : QObject(dialog), m_answered(std::move(answered)) {}

  Q_INVOKABLE void answer(bool allowed) {
    if (const auto answered = std::exchange(m_answered, nullptr)) answered(allowed);
  }

 private:
  std::function<void(bool)> m_answered;
};

}  // namespace trevix
