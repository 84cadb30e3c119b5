#pragma once

// The window's start-up state for QML: which view to show (nothing yet, the root view, or the
// failure view with its texts) and the failure view's two actions.
//
// Lifetime: owned by main() beside the engine that shows it; it holds the start-up provider and
// stops listening when destroyed. Runs on the GUI thread.

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace trevix {

class StartupProvider;

class StartupStatus : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
  Q_PROPERTY(QString failureDetail READ failureDetail NOTIFY changed)
  Q_PROPERTY(int failureKey READ failureKey NOTIFY changed)
  Q_PROPERTY(QString retryLabel READ retryLabel CONSTANT)
  Q_PROPERTY(QString quitLabel READ quitLabel CONSTANT)

 public:
  explicit StartupStatus(std::shared_ptr<StartupProvider> provider, QObject* parent = nullptr);
  ~StartupStatus() override;

  // "starting", "failed" or "ready".
  QString phase() const;
  QString failureMessage() const;
  // What failed and why, in the failure's own words (a path and its cause).
  QString failureDetail() const;
  int failureKey() const;
  QString retryLabel() const;
  QString quitLabel() const;

  // Starts the start-up after the current event.
  void start();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void quit();
  // What Quit does; the application's quit() unless set.
  void setQuit(std::function<void()> quit) { m_quit = std::move(quit); }

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<StartupProvider> m_provider;
  std::uint64_t m_listener = 0;
  std::function<void()> m_quit;
};

}  // namespace trevix
