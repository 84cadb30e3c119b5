/*
 * One callback slot: a later bind replaces the earlier one, and the owner pointer is only
 * compared.
 */
#include "chat/session/chat_composer_controller.h"

#include <utility>

namespace trevix {

void ChatComposerController::bind(const void* owner, SketchReferenceCallback callback) {
  m_owner = owner;
  m_callback = std::move(callback);
}

void ChatComposerController::unbind(const void* owner) {
  // A session that goes after another has bound must not clear the newer binding.
  if (m_owner != owner) return;
  m_owner = nullptr;
  m_callback = nullptr;
}

QCoro::Task<void> ChatComposerController::addSketchReference(RivuSketch sketch,
                                                             std::string conversationId) {
  if (!m_callback) co_return;
  // A copy: the session may unbind while the sketch renders.
  const SketchReferenceCallback callback = m_callback;
  co_await callback(std::move(sketch), std::move(conversationId));
}

}  // namespace trevix
