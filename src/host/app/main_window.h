#pragma once

// The program's main window and its engine: woken once, it carries legacy preferences over (when
// a legacy store exists), makes the main engine, installs on it the services the library reads
// in their fixed order, and runs the library's main entry there (the engine's start-up, then the
// window's scope over the launch surface). The delegate finds it as the EngineWindow whose
// channels the native services bind on.
//
// Lifetime: one per program, made by the entry over the program's composition and shell engine,
// which outlive it; unmount() takes the window's scope down before the engine goes. Runs on the
// GUI thread's event loop.

#include "app/app_delegate.h"

#include <filesystem>
#include <functional>
#include <memory>

class QQuickWindow;

class QQmlEngine;

namespace trevix {

class Clock;
class LaunchView;
class PreferencesStore;
class ProgramComposition;
class ShellEngine;
class StartupStatus;

class MainWindow final : public EngineWindow {
 public:
  struct Parts {
    const ProgramComposition* composition = nullptr;
    std::shared_ptr<ShellEngine> shell;
    Clock* clock = nullptr;
    // The user's support folder, made as the start-up's first step, and the backend's data in it.
    std::filesystem::path support;
    std::filesystem::path dataFolder;
    // The program's store, and a legacy one to carry entries over from (none on this platform).
    std::shared_ptr<PreferencesStore> preferences{};
    std::shared_ptr<PreferencesStore> legacyPreferences{};
    // Every quit of the window (Ctrl+Q, the failure view's Quit) goes through the delegate.
    std::function<void()> requestQuit;
    // The native views the library embeds (the preview browser's view factory), made on the main
    // engine with the window they show in; kept until the window unmounts. None without it.
    std::function<std::shared_ptr<void>(QQmlEngine& engine, std::function<QQuickWindow*()> window)>
        makeNativeViews{};
  };

  explicit MainWindow(Parts parts);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Makes the engine and its window; false when the window could not be made.
  bool awake();
  // Starts the library's main entry on the engine after the current event.
  void start();
  QQuickWindow* window() const;
  StartupStatus* startup() const;
  LaunchView& launchView() const;
  // The window's scope goes before the engine and its window, which go before the backend.
  void unmount();

  std::shared_ptr<ChannelHub> channels() const override;
  std::shared_ptr<void> observeWillClose(std::function<void()> willClose) override;

  struct State;

 private:
  Parts m_parts;
  std::unique_ptr<State> m_state;
};

}  // namespace trevix
