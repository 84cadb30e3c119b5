#pragma once

// The application's state changes as a stream, for the gateways (the proposal outbox resumes
// when the application becomes active again): it follows the toolkit's application state.
//
// Lifetime: owned by the program beside the window's gateways and made after the application
// object; the stream ends when it goes. Runs on the GUI thread.

#include "base/async/stream.h"

#include <QtCore/qnamespace.h>
#include <QtCore/QObject>

class QGuiApplication;

namespace trevix {

class ApplicationStateSource final : public QObject {
  Q_OBJECT

 public:
  explicit ApplicationStateSource(QGuiApplication* application);
  ~ApplicationStateSource() override;

  // Each change, as it happens.
  Stream<Qt::ApplicationState> states() const { return m_states.stream(); }

 private:
  StreamController<Qt::ApplicationState> m_states{StreamKind::Broadcast};
};

}  // namespace trevix
