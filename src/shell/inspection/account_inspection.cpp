/*
 * Builds one account's inspection service from its features' command tables and ties that service
 * to the engine's hook. accountInspectionCommands() collects the chat and preview tables,
 * makeAccountInspectionService() joins them with the agent commands, and InspectionBinding
 * attaches the result for as long as it lives.
 */
#include "shell/inspection/account_inspection.h"

#include "agents/availability/agent_inspection.h"
#include "base/error.h"
#include "shell/inspection/inspection_hook.h"
#include "shell/inspection/preview_inspection_adapter.h"

namespace trevix {

AccountInspectionCommands accountInspectionCommands(
    const AccountInspectionSources& sources, const std::shared_ptr<AppAccountBindings>& bindings) {
  AccountInspectionCommands commands;
  if (sources.chat) commands.chat = sources.chat(bindings);
  if (sources.preview) {
    commands.preview = sources.preview(std::make_shared<PreviewInspectionAdapter>(bindings));
  }
  return commands;
}

std::shared_ptr<AppInspectionService> makeAccountInspectionService(
    std::shared_ptr<AgentInspection> agents, std::function<void()> popTopRoute,
    AccountInspectionCommands features) {
  // The order of the appends decides name clashes, as the service keeps the last entry: a preview
  // command replaces an agent or chat command of the same name, and "popSheet" replaces all of
  // them.
  InspectionCommands commands = std::move(features.chat);
  for (auto& [name, handler] : agents->handlers()) {
    commands.emplace_back(name, [handler](InspectionParameters parameters) {
      return handler(std::move(parameters));
    });
  }
  for (auto& command : features.preview) commands.push_back(std::move(command));
  commands.emplace_back("popSheet",
                        [popTopRoute](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
                          if (popTopRoute) popTopRoute();
                          co_return Value{{"status", "popped"}};
                        });
  // Held weakly so the describe handler does not extend the agent inspection's life; a call after
  // it is gone throws, which the service turns into an error reply.
  const std::weak_ptr<AgentInspection> weak = agents;
  return std::make_shared<AppInspectionService>(
      std::move(commands), [weak](InspectionParameters) -> QCoro::Task<Value> {
        const std::shared_ptr<AgentInspection> self = weak.lock();
        if (!self) throw Error("invalid-state", "The account's agent inspection is gone.");
        co_return self->describe();
      });
}

InspectionBinding::InspectionBinding(std::shared_ptr<InspectionHook> hook,
                                     std::shared_ptr<AppInspectionService> service)
    : m_hook(std::move(hook)), m_service(std::move(service)) {
  m_hook->attach(m_service);
}

InspectionBinding::~InspectionBinding() {
  m_hook->clear(m_service);
}

void InspectionBinding::rebuild(std::shared_ptr<AppInspectionService> service) {
  // Passing the current service again must not detach and attach it.
  if (service == m_service) return;
  // The old service is withdrawn while m_service still names it, then replaced.
  m_hook->clear(m_service);
  m_service = std::move(service);
  m_hook->attach(m_service);
}

}  // namespace trevix
