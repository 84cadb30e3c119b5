#pragma once

// What the main window shows once its engine has started: the window's scope over the engine
// (gateways, sign-in session, account scope), the sign-in page's services on the window's QML
// engine, and the launch surface on the window's launch view with the account's inspection.
// mount() makes all of them or, when one fails, none; unmount() takes them down in order.
//
// Lifetime: one per window, beside the window's QML engine and launch view, which outlive it.
// Runs on the engine's event loop.

#include <functional>
#include <memory>

class QQmlEngine;

namespace trevix {

class LaunchView;
class ShellEngine;
class WindowScope;

class ProgramWindowScope {
 public:
  using ScopeFactory = std::function<std::unique_ptr<WindowScope>(std::shared_ptr<ShellEngine>)>;

  struct Parts {
    std::shared_ptr<ShellEngine> shell;
    QQmlEngine* engine = nullptr;
    LaunchView* launch = nullptr;
    // The window's scope: the program composition's windowScope().
    ScopeFactory makeScope;
    // Pops the window's root navigator, for the inspection's "popSheet".
    std::function<void()> popTopRoute{};
  };

  explicit ProgramWindowScope(Parts parts);
  ~ProgramWindowScope();
  ProgramWindowScope(const ProgramWindowScope&) = delete;
  ProgramWindowScope& operator=(const ProgramWindowScope&) = delete;

  // Throws what making the scope threw, with nothing left mounted. Nothing when mounted.
  void mount();
  // The surface first, then the sign-in services, then the scope; nothing when not mounted.
  void unmount();
  WindowScope* scope() const { return m_scope.get(); }

 private:
  Parts m_parts;
  std::unique_ptr<WindowScope> m_scope;
};

}  // namespace trevix
