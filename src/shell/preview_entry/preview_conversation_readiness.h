#pragma once

// The wait by which a preview holds back its ready report until its conversation has loaded: it
// looks at the chat at once and again on every change, and ends as soon as the conversation is
// the selected one and no longer synchronising (done) or the chat reports a load error (failed
// with it). It waits at most kLimit on the clock, then fails.
//
// Lifetime: a coroutine; the caller keeps the chat and the clock alive until it ends. Its
// listener on the chat is removed however it ends. Runs on the engine's loop.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {

class ChatProvider;
class Clock;

class PreviewConversationReadiness {
 public:
  static constexpr Duration kLimit = std::chrono::seconds(8);

  // Fails "invalid_state" with the chat's load error, or with TimedOut after kLimit.
  static QCoro::Task<void> wait(std::string conversationId, std::shared_ptr<ChatProvider> chat,
                                Clock& clock);
};

}  // namespace trevix
