#pragma once

// The agent section of one opening of the global settings sheet, which the agent preferences
// feature brings (the shell includes no feature): the object its view shows, with the failure of
// its last action for the sheet's footer.
//
// Lifetime: made for one opening of the sheet as a child of the sheet's SettingsView, which calls
// close() when the sheet has closed or failed to show; after close() it changes nothing. Runs on
// the GUI thread.

#include <QtCore/QObject>

#include <exception>

namespace trevix {

class AgentSettingsSection : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~AgentSettingsSection() override;

  // Shown by the sheet's footer after the preferences' own save failure.
  virtual std::exception_ptr actionFailure() const = 0;
  virtual void close() = 0;

 Q_SIGNALS:
  void changed();
};

}  // namespace trevix
