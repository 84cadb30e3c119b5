#pragma once

// The inspection of one signed-in account: its command table, as the account's inspection
// container assembles it (the chat commands, the agent commands, the preview commands, then
// "popSheet"; a later entry of a name replaces an earlier one), and the binding that makes it the
// engine's current service while the account's view is shown.

#include "shell/inspection/app_inspection_service.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

class AgentInspection;
class AppAccountBindings;
class InspectionHook;
class PreviewInspectionAccess;

using InspectionCommands = std::vector<std::pair<std::string, InspectionCommand>>;

// The command tables that features bring for one account; a feature without one brings none.
struct AccountInspectionSources {
  // The chat feature's, over the account's chat provider, workspace gateway and ticket labels.
  std::function<InspectionCommands(const std::shared_ptr<AppAccountBindings>& bindings)> chat;
  // The preview feature's, over the account's preview inspection access.
  std::function<InspectionCommands(std::shared_ptr<PreviewInspectionAccess> access)> preview;
};

// The features' commands of one account, the preview's over a PreviewInspectionAdapter of it.
struct AccountInspectionCommands {
  InspectionCommands chat;
  InspectionCommands preview;
};
AccountInspectionCommands accountInspectionCommands(
    const AccountInspectionSources& sources, const std::shared_ptr<AppAccountBindings>& bindings);

// `popTopRoute` pops the root navigator's top route when it can be popped; "popSheet" answers
// {"status": "popped"} either way. Describe is the agent inspection's.
std::shared_ptr<AppInspectionService> makeAccountInspectionService(
    std::shared_ptr<AgentInspection> agents, std::function<void()> popTopRoute,
    AccountInspectionCommands features = {});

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
