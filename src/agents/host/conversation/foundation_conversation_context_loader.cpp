/*
 * Picks the earlier messages that go into a turn's context. load() first compares sequence numbers
 * to see whether a message can lie between the thread's cursor and the leased one, then fetches
 * under a time limit and passes each result through keeps(), which rejects on the first rule that
 * fails.
 */
#include "agents/host/conversation/foundation_conversation_context_loader.h"

#include "base/async/timeout.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"

#include <algorithm>
#include <utility>

namespace trevix {

FoundationConversationContextLoader::FoundationConversationContextLoader(
    std::shared_ptr<const RivuProjectConversationGateway> gateway, Clock& clock)
    : m_gateway(std::move(gateway)), m_clock(clock) {}

bool FoundationConversationContextLoader::keeps(const RivuProjectConversationMessage& message,
                                                const RivuProjectConversationTurnLease& lease,
                                                const std::vector<std::string>& excludedIds) {
  const auto excluded = [&excludedIds](const std::optional<std::string>& id) {
    return id && std::find(excludedIds.begin(), excludedIds.end(), *id) != excludedIds.end();
  };
  if (message.id == lease.messageId) return false;
  if (message.targetTicketId != lease.targetTicketId) return false;
  // A missing generation counts as 0 on both sides, so a message without one matches a lease whose
  // generation is 0 or absent.
  if (message.conversationGeneration.value_or(0) != lease.conversationGeneration.value_or(0)) {
    return false;
  }
  if (excluded(message.id)) return false;
  // A reply to an excluded message is dropped with it only when the reply has no job id.
  if (!message.jobId && excluded(message.inReplyToMessageId)) return false;
  if (message.isUser() && (message.dispatchState == "queued" ||
                           message.dispatchState == "claimed" ||
                           message.dispatchState == "sending")) {
    return false;
  }
  // Sequences decide alone when both sides have one: a lease at 8 keeps 7 and drops 8. Otherwise
  // creation times are compared as text, which follows time order only if both use the same ISO
  // form.
  if (message.conversationSequence && lease.messageConversationSequence) {
    return *message.conversationSequence < *lease.messageConversationSequence;
  }
  return text::compareUtf16(message.createdAtIso8601,
                            lease.messageCreatedAtIso8601.value_or(std::string())) < 0;
}

QCoro::Task<std::vector<RivuProjectConversationMessage>> FoundationConversationContextLoader::load(
    std::optional<FoundationConversationThreadBinding> binding, bool fresh,
    RivuProjectConversationTurnLease lease) const {
  // A fresh thread ignores the stored cursor and, below, the stored exclusions.
  const std::optional<std::int64_t> cursor =
      fresh || !binding ? std::nullopt : binding->contextSequence;
  const std::optional<std::int64_t> sequence = lease.messageConversationSequence;
  if (sequence && *sequence <= 1) co_return std::vector<RivuProjectConversationMessage>{};
  // Cursor 7 with sequence 8 gives 8 >= 8, so nothing lies between and no load is made; cursor 6
  // leaves message 7 to fetch.
  if (cursor && sequence && *cursor + 1 >= *sequence) {
    co_return std::vector<RivuProjectConversationMessage>{};
  }
  std::vector<std::string> excludedIds;
  if (!fresh && binding && binding->nativeInputMessageIds) {
    excludedIds = *binding->nativeInputMessageIds;
  }
  // The limit applies before keeps(), so the result can be shorter than what was loaded.
  auto loading = m_gateway->loadContextMessages(cursor, lease, kMessageLimit);
  const std::vector<RivuProjectConversationMessage> loaded =
      co_await withTimeout(m_clock, kLoadTimeout, std::move(loading));
  std::vector<RivuProjectConversationMessage> kept;
  for (const RivuProjectConversationMessage& message : loaded) {
    if (keeps(message, lease, excludedIds)) kept.push_back(message);
  }
  co_return kept;
}

}  // namespace trevix
