#pragma once

// The program's spine. It owns the five native services and binds them on the main engine's
// channels once launching finished and the main window exists, keeps the machine awake for
// hosted work, closes the preview windows when the main window closes, and turns every way of
// quitting (the window, Ctrl+Q, a signal, the failure view's Quit) into one handshake with the
// library: "prepareForTermination" on "velmora/host_lifecycle", and the program ends once the
// library answered, whatever it answered, or 12.0 s after the request, this process's direct
// children sent SIGTERM first. Teardown runs when the application is about to quit.
//
// Lifetime: one per process, held by std::shared_ptr, made by the program's entry before the
// window; the services outlive it. The handshake's answer and its fallback hold it weakly and do
// nothing once it is gone. Runs on the GUI thread's event loop.

#include "base/clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChannelHub;
class NativeChannelService;
class PreviewStartupWindowService;
class ProcessActivity;
class ResidentPreviewWindowService;
class WebPreviewWindowService;

// The main window as the delegate finds it: the main engine's channels, and a way to hear that
// the window is about to close.
class EngineWindow {
 public:
  virtual ~EngineWindow() = default;
  virtual std::shared_ptr<ChannelHub> channels() const = 0;
  // Calls `willClose` each time the window is about to close, until the returned handle goes.
  virtual std::shared_ptr<void> observeWillClose(std::function<void()> willClose) = 0;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr const char* kHostLifecycleChannel = "velmora/host_lifecycle";
  static constexpr const char* kPrepareForTermination = "prepareForTermination";
  static constexpr Duration kTerminationFallback = std::chrono::milliseconds(12'000);
  static constexpr const char* kActivityReason = "Trevix Rivu is hosting active Codex work";
  static constexpr const char* kPrimaryWindowClosing = "The primary Trevix Rivu window is closing.";

  enum class TerminateReply { now, later };

  // The five services, in the order they are registered.
  struct Services {
    std::shared_ptr<ResidentPreviewWindowService> previewWindowService;
    std::shared_ptr<WebPreviewWindowService> webPreviewWindowService;
    std::shared_ptr<PreviewStartupWindowService> previewStartupWindowService;
    std::shared_ptr<NativeChannelService> updateService;
    std::shared_ptr<NativeChannelService> hostKeychainService;
  };

  struct Peers {
    Clock* clock = nullptr;
    // Keeps the machine from idle sleep for the run; none in tests that do not look.
    std::shared_ptr<ProcessActivity> activity{};
    // SIGTERM to this process's direct children; the platform's unless given.
    std::function<void()> terminateChildProcesses{};
    // Ends the application's loop: the final yes to a termination that was told to wait, or a
    // quit answered at once.
    std::function<void()> terminate{};
    // Schedules work for the loop's next turn; a posted call unless given.
    std::function<void(std::function<void()>)> nextTurn{};
  };

  // Finds the main window, or none while there is none.
  using WindowLookup = std::function<EngineWindow*()>;

  static std::shared_ptr<AppDelegate> create(Services services, Peers peers);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Launching finished: begins the process activity and attaches the services to the main
  // window, trying once more on the loop's next turn when there is none yet.
  void didFinishLaunching(WindowLookup findWindow);
  // Every way of quitting ends here. `now` has already ended the loop; `later` waits for the
  // library or the fallback. A second request while waiting sends nothing.
  TerminateReply requestQuit();
  // The last window closed: the application quits through the handshake.
  void lastWindowClosed();
  // The application is about to quit.
  void willTerminate();

  bool servicesAttached() const { return m_hostLifecycleChannel != nullptr; }
  bool terminationReplyPending() const { return m_terminationReplyPending; }
  bool terminationReplySent() const { return m_terminationReplySent; }

 private:
  AppDelegate(Services services, Peers peers);

  bool attachToMainWindow(const WindowLookup& findWindow);
  void attachServices(EngineWindow& window);
  void primaryWindowWillClose();
  void removePrimaryWindowCloseObserver();
  void shutdownPreviewServices();
  void finishTermination();

  Services m_services;
  Peers m_peers;
  bool m_activityBegun = false;
  std::shared_ptr<void> m_primaryWindowCloseObserver;
  std::shared_ptr<ChannelHub> m_hostLifecycleChannel;
  std::unique_ptr<Timer> m_fallback;
  bool m_terminationReplyPending = false;
  bool m_terminationReplySent = false;
};

}  // namespace trevix
