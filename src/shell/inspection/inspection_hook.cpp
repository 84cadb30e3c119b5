#include "shell/inspection/inspection_hook.h"

#include "base/error.h"
#include "shell/inspection/inspection_extensions.h"

#include <optional>

namespace trevix {

InspectionHook::InspectionHook(std::shared_ptr<InspectionExtensions> extensions)
    : m_extensions(std::move(extensions)) {}

void InspectionHook::attach(std::shared_ptr<AppInspectionService> service) {
  m_current = std::move(service);
  if (m_registered) return;
  const std::weak_ptr<InspectionHook> weak = weak_from_this();
  try {
    m_extensions->registerExtension(
        kName, [weak](std::string, InspectionParameters parameters) -> QCoro::Task<Value> {
          // Started while the hook is held, awaited without it: the call holds its own service.
          std::optional<QCoro::Task<Value>> dispatching;
          if (const std::shared_ptr<InspectionHook> self = weak.lock()) {
            dispatching.emplace(self->dispatch(std::move(parameters)));
          }
          if (!dispatching) co_return Value{{"error", kNoShell}};
          co_return co_await std::move(*dispatching);
        });
  } catch (const Error& e) {
    if (e.code() != "invalid-argument") throw;
  }
  m_registered = true;
}

void InspectionHook::clear(const std::shared_ptr<AppInspectionService>& service) {
  if (m_current == service) m_current.reset();
}

QCoro::Task<Value> InspectionHook::dispatch(InspectionParameters parameters) const {
  // Held by the call, so that a sign-out during a command does not end the service under it.
  const std::shared_ptr<AppInspectionService> service = m_current;
  if (!service) co_return Value{{"error", kNoShell}};
  co_return co_await service->handle(std::move(parameters));
}

}  // namespace trevix
