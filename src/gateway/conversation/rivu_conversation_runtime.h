#pragma once

// The live runtime of the project conversation gateway: each conversation key's live entry per
// stream kind, written whole for a new execution and patched with what changed after that, with
// clock-only changes held back to one keep-alive per 30 s, and marked terminal when work ends.
//
// Lifetime: held by std::shared_ptr by the gateway's front, with its own write cache (never
// shared with another gateway). A publication in flight keeps the write cache and records its
// write there even when the front goes first. Runs on the engine's event loop.

#include "base/time.h"
#include "base/value.h"
#include "gateway/conversation/rivu_conversation_runtime_patch.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "models/rivu_assistant_message.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class RivuConversationCalls;

// One live entry that work ends: it is marked terminal while it still names the message (a run
// id for a ticket run) and the fence.
struct RivuRuntimeFinish {
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};  // the conversation key: "ticket-<id>" for a ticket's stream
  std::string streamKind{};
  std::string messageId{};
  std::int64_t fence = 0;
};

// The live entry of one ticket run.
struct RivuTicketRunRuntime {
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
  std::string runId{};
  std::int64_t fence = 0;
};

class RivuConversationRuntime {
 public:
  static constexpr Duration kRuntimeKeepAlive = std::chrono::seconds(30);
  static constexpr std::size_t kRuntimeCachedPaths = 32;
  static constexpr int kRuntimeTextBudget = 16'000;  // UTF-16 code units
  static constexpr std::size_t kRuntimeMessageCount = 32;
  static constexpr int kRuntimeFinishAttempts = 3;

  explicit RivuConversationRuntime(std::shared_ptr<const RivuConversationCalls> calls);

  // Writes the live entry: whole on the first write of an execution, else only what changed;
  // clock-only changes at most every 30 s.
  QCoro::Task<void> writeRuntime(std::int64_t executionEpoch, std::int64_t leaseFence,
                                 std::string sessionId, std::string streamKind,
                                 RivuProjectConversationLiveTurn turn) const;
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity identity,
                               RivuProjectConversationTurnLease lease,
                               RivuConversationTurnPublication publication) const;
  QCoro::Task<void> streamTicketRun(RivuHostLaunchIdentity identity,
                                    RivuTicketRunPublication publication) const;
  QCoro::Task<void> streamSourceTurn(std::int64_t executionEpoch, std::int64_t fence,
                                     RivuHostLaunchIdentity identity,
                                     RivuProjectConversationLiveTurn turn) const;
  // Marks the entry terminal when it still names the message and fence; a newer execution's
  // entry written meanwhile is left as it is.
  QCoro::Task<void> finishRuntime(RivuRuntimeFinish finish) const;
  QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease lease) const;
  QCoro::Task<void> clearTicketRun(RivuTicketRunRuntime run) const;
  // The entry's value as the gateway writes it.
  static Value runtimeEntryValue(const std::string& accountId, const std::string& sessionId,
                                 const std::string& streamKind, std::int64_t executionEpoch,
                                 std::int64_t leaseFence,
                                 const RivuProjectConversationLiveTurn& turn);
  static Value boundedAssistantMessages(const std::vector<RivuAssistantMessage>& messages);
  static bool runtimePatchIsRepeat(const RivuConversationRuntimePatch& patch);

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
  // This gateway's own last runtime writes; never shared with another gateway.
  std::shared_ptr<RivuConversationRuntimeWriteCache> m_runtimeWrites;
};

}  // namespace trevix
