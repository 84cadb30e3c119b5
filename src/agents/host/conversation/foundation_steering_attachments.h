#pragma once

// Makes the attachments of a steering message ready for the running turn: prepares them once
// through the attachment store (recording the sketch resource around it when the message targets
// a sketch), then acknowledges them to the backend. A failed step is tried again after 250 ms and
// 500 ms; attachments prepared by an earlier attempt are not prepared again. The scheduler's
// disposal or a turn that can no longer steer with the message ends the work with no paths.
//
// Lifetime: the caller (the conversation scheduler) keeps the store, the clock and the hooks'
// targets alive until prepare() finishes.

#include "gateway/conversation/rivu_conversation_turn_controls.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class FoundationConversationAttachmentStoreImpl;

struct FoundationSteeringAttachments {
  static constexpr int kAttempts = 3;
  static constexpr Duration kRetryStep = std::chrono::milliseconds(250);

  struct Hooks {
    std::function<bool()> isDisposed;
    std::function<bool(const RivuProjectConversationMessage&)> canSteer;
    // Records the message's sketch resource (before and after the preparation).
    std::function<QCoro::Task<void>(RivuProjectConversationMessage)> rememberSketchResource;
    // Starts the sketch resource recovery without legacy attachments; not awaited.
    std::function<void()> recoverSketchResources;
    // `acknowledgeMessageAttachments` with the turn's launch identity.
    std::function<QCoro::Task<void>(RivuAttachmentReceipt)> acknowledge;
  };

  struct Prepared {
    std::map<std::string, std::string> localPaths;
    RivuProjectConversationMessage message;
  };

  // Throws the last failure when the third attempt fails.
  static QCoro::Task<Prepared> prepare(Clock& clock, FoundationConversationAttachmentStoreImpl& store,
                                       Hooks hooks, RivuProjectConversationMessage message);
};

}  // namespace trevix
