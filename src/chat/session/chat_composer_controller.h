#pragma once

// The workspace's way into the composer of the chat session on screen: the sketch workspace hands
// it a sketch to attach, and the bound session adds it to the draft it belongs to.
//
// Lifetime: one per workspace shell, held by std::shared_ptr by the shell and by the session that
// binds it; a session unbinds itself when it goes. Runs on the engine's event loop.

#include "models/rivu_sketch.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace trevix {

class ChatComposerController {
 public:
  using SketchReferenceCallback =
      std::function<QCoro::Task<void>(RivuSketch sketch, std::string conversationId)>;

  // `owner` names the binding; only the same owner can unbind it again.
  void bind(const void* owner, SketchReferenceCallback callback);
  void unbind(const void* owner);
  bool isBound() const { return m_owner != nullptr; }

  // Does nothing while no session is bound.
  QCoro::Task<void> addSketchReference(RivuSketch sketch, std::string conversationId);

 private:
  const void* m_owner = nullptr;
  SketchReferenceCallback m_callback;
};

}  // namespace trevix
