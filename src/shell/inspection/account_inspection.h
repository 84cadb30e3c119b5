#pragma once

// The inspection of one signed-in account: its command table, as the account's inspection
// container assembles it (the agent commands, then "popSheet"; the chat and preview commands join
// when those features bring theirs), and the binding that makes it the engine's current service
// while the account's view is shown.

#include "shell/inspection/app_inspection_service.h"

#include <functional>
#include <memory>

namespace trevix {

class AgentInspection;
class InspectionHook;

// `popTopRoute` pops the root navigator's top route when it can be popped; "popSheet" answers
// {"status": "popped"} either way. Describe is the agent inspection's.
std::shared_ptr<AppInspectionService> makeAccountInspectionService(
    std::shared_ptr<AgentInspection> agents, std::function<void()> popTopRoute);

// Attaches its service on construction and on every rebuild with a new one; withdraws it on
// destruction, only while it is still the current one. Lives as long as the account's view; the
// hook must outlive it. Runs on the engine's event loop.
class InspectionBinding {
 public:
  InspectionBinding(std::shared_ptr<InspectionHook> hook,
                    std::shared_ptr<AppInspectionService> service);
  ~InspectionBinding();
  InspectionBinding(const InspectionBinding&) = delete;
  InspectionBinding& operator=(const InspectionBinding&) = delete;

  void rebuild(std::shared_ptr<AppInspectionService> service);

 private:
  std::shared_ptr<InspectionHook> m_hook;
  std::shared_ptr<AppInspectionService> m_service;
};

}  // namespace trevix
