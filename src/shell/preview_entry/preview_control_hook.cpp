/*
 * Routes one registered extension name to whichever view attached last. The extension reaches
 * dispatch() through a weak pointer, and dispatch() forwards to the current handler.
 */
#include "shell/preview_entry/preview_control_hook.h"

#include "shell/inspection/inspection_extensions.h"

#include <optional>

namespace trevix {

void PreviewControlHook::attach(InspectionExtensions& extensions, const void* owner,
                                Handler handler) {
  m_owner = owner;
  m_handler = std::move(handler);
  if (m_registered) return;
  std::weak_ptr<PreviewControlHook> weak = weak_from_this();
  extensions.registerExtension(
      kName, [weak](std::string, InspectionParameters parameters) -> QCoro::Task<Value> {
        // Started while the hook is held, awaited without it: the call holds its own handler.
        std::optional<QCoro::Task<Value>> dispatching;
        if (const auto self = weak.lock())
          dispatching.emplace(self->dispatch(std::move(parameters)));
        if (!dispatching) co_return Value::object();
        co_return co_await std::move(*dispatching);
      });
  // Set only after registering, so an exception from it leaves a later attach() free to try again.
  m_registered = true;
}

void PreviewControlHook::detach(const void* owner) {
  // If view B attaches before view A is destroyed, A's late detach finds B as owner and leaves B's
  // handler in place.
  if (m_owner != owner) return;
  m_owner = nullptr;
  m_handler = nullptr;
}

QCoro::Task<Value> PreviewControlHook::dispatch(InspectionParameters parameters) const {
  if (!m_handler) co_return Value::object();
  // The copy keeps the handler alive if detach() clears the member during the await.
  Handler handler = m_handler;
  co_return co_await handler(std::move(parameters));
}

}  // namespace trevix
