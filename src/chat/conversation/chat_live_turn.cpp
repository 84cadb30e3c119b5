/*
 * Works out from a conversation's state whether a response is under way, and lets it be stopped or
 * cleared when stranded. The newest visible activity entry in the feed and the conversation's
 * execution control are combined into one live turn, on which the queries, the cancel and the
 * recovery build. Cancelling first keeps that turn in the conversation's slot, so it can still be
 * described while stopping or paused if the feed no longer supplies it. The stop shows at once as
 * a prediction while the gateway is asked, whereas stranded activity is settled in the confirmed
 * state without a gateway call.
 */
#include "chat/conversation/chat_live_turn.h"

#include "base/async/timeout.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/conversation_activity_recovery.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_gateway.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace trevix {

namespace {

// Words kept as they are when an entry is not flagged active. Any other word, including the "idle"
// default, is turned into "completed" by liveTurnOf.
constexpr std::array<std::string_view, 5> kInactiveLiveActivities = {"queued", "paused", "stopped",
                                                                     "errors", "completed"};

// A missing key and a value of the wrong type both read as absent, so callers can fall back
// without handling malformed data.
std::optional<std::string> presentationText(const Value* presentation, const char* key) {
  if (!presentation || !presentation->is_object()) return std::nullopt;
  const auto it = presentation->find(key);
  if (it == presentation->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-boolean flag matches neither wanted value. An entry that says nothing about
// "visible" is therefore not hidden by the test for false.
bool presentationFlag(const Value* presentation, const char* key, bool wanted) {
  if (!presentation || !presentation->is_object()) return false;
  const auto it = presentation->find(key);
  return it != presentation->end() && it->is_boolean() && it->get<bool>() == wanted;
}

std::optional<std::int64_t> presentationInteger(const Value* presentation, const char* key) {
  if (!presentation || !presentation->is_object()) return std::nullopt;
  const auto it = presentation->find(key);
  if (it == presentation->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// An empty string counts as present and still wins over the second value.
template <typename T>
std::optional<T> firstPresent(std::optional<T> first, std::optional<T> second) {
  return first ? first : second;
}

// Searches from the back, so it relies on the feed running from oldest to newest. The result
// points into the state's feed and must not be kept longer than that state.
const RivuConversationFeedEntry* latestActivityEntry(const ConversationState& state) {
  const auto& feed = state.feedEntries();
  for (auto it = feed.rbegin(); it != feed.rend(); ++it) {
    if (it->kind != "activity" || it->deleted) continue;
    const Value* presentation = it->presentation.get();
    if (presentationFlag(presentation, "internal", true)) continue;
    if (presentationFlag(presentation, "visible", false)) continue;
    return &*it;
  }
  return nullptr;
}

// Without a conversation or control the result is empty, which compares unequal to any state word,
// so such a conversation is neither paused nor stopping.
std::optional<std::string> controlStateOf(const ConversationState& state) {
  const auto& conversation = state.selectedConversation();
  if (!conversation || !conversation->executionControl) return std::nullopt;
  return conversation->executionControl->state;
}

// Counts a missing control as 0, so the first stop of a conversation gets sequence 1.
std::int64_t controlSequenceOf(const std::optional<RivuConversation>& conversation) {
  return conversation && conversation->executionControl ? conversation->executionControl->sequence
                                                        : 0;
}

}  // namespace

ChatLiveTurn::ChatLiveTurn(ChatProviderCore& core) : m_core(core) {}

// Maps "ticket::p1::42" to "ticket-42": the middle part is dropped. An id with another prefix or
// number of parts falls back to "project", and the gallery is tested before the id is split.
std::string ChatLiveTurn::runtimeConversationIdFor(const std::string& conversationId) {
  if (RivuSketchConversationIdentity::isGallery(conversationId)) return "sketches";
  const std::vector<std::string> parts = text::split(conversationId, "::");
  if (parts.size() == 3 && (parts[0] == "ticket" || parts[0] == "sketch")) {
    return parts[0] + "-" + parts[2];
  }
  return "project";
}

bool ChatLiveTurn::selectedConversationIsPaused() const {
  return controlStateOf(*m_core.state()) == "paused";
}

bool ChatLiveTurn::selectedConversationIsStopping() const {
  return controlStateOf(*m_core.state()) == "stopping";
}

std::optional<RivuProjectConversationLiveTurn> ChatLiveTurn::effectiveSelectedConversationLiveTurn()
    const {
  return liveTurnOf(*m_core.state());
}

// Builds the turn field by field, from the activity entry first and then, for an interrupted
// conversation, from the turn kept at the stop. Returns nothing when neither source exists or no
// message id can be found.
std::optional<RivuProjectConversationLiveTurn> ChatLiveTurn::liveTurnOf(
    const ConversationState& state) const {
  const RivuConversationFeedEntry* entry = latestActivityEntry(state);
  const std::optional<std::string> control = controlStateOf(state);
  const bool stopping = control == "stopping";
  const bool interrupted = stopping || control == "paused";
  // A stopping or paused turn is still reported while offline or after a load error. In other
  // cases the feed may be out of date then, so no turn is claimed.
  if (!interrupted &&
      (state.syncStatus() != SyncStatus::connected || state.conversationLoadError())) {
    return std::nullopt;
  }
  const RivuProjectConversationLiveTurn* remembered = nullptr;
  // The kept turn is consulted just for interrupted conversations, so one left from an earlier
  // stop cannot leak into a later run.
  if (interrupted) {
    const ConversationSlot* held = m_core.findSlot(state.selectedConversationId());
    if (held && held->stoppedLiveTurn) remembered = &*held->stoppedLiveTurn;
  }
  if (!entry && !remembered) return std::nullopt;
  const Value* presentation = entry ? entry->presentation.get() : nullptr;

  RivuProjectConversationLiveTurn turn;
  turn.messageId = firstPresent(presentationText(presentation, "messageId"),
                                presentationText(presentation, "runId"))
                       .value_or(remembered ? remembered->messageId : std::string());
  if (turn.messageId.empty()) return std::nullopt;

  std::string activity =
      firstPresent(presentationText(presentation, "state"), presentationText(presentation, "label"))
          .value_or("idle");
  // The control outranks whatever the feed says about activity. Paused is reported as "stopped".
  if (interrupted) {
    activity = stopping ? "stopping" : "stopped";
  } else {
    RivuProjectConversationLiveTurn probe;
    probe.activity = activity;
    // A flagged entry keeps its word if the turn type counts it as active, and otherwise becomes
    // "working". Without the flag, "thinking" becomes "completed" while "queued" stays "queued".
    if (presentationFlag(presentation, "isActive", true)) {
      if (!probe.isActive()) activity = "working";
    } else if (std::find(kInactiveLiveActivities.begin(), kInactiveLiveActivities.end(),
                         activity) == kInactiveLiveActivities.end()) {
      activity = "completed";
    }
  }
  turn.activity = std::move(activity);

  if (entry && entry->organizationId) {
    turn.organizationId = *entry->organizationId;
  } else if (remembered) {
    turn.organizationId = remembered->organizationId;
  }
  // Uses the creation time when the entry has no update time. If the text does not parse, the kept
  // turn's time is used, then a default instant.
  std::optional<Instant> updated;
  if (entry) updated = parseIso8601(entry->updatedAtIso8601.value_or(entry->createdAtIso8601));
  turn.updatedAt = updated ? *updated : remembered ? remembered->updatedAt : Instant();
  turn.hostId = presentationText(presentation, "hostId")
                    .value_or(remembered ? remembered->hostId : std::string());
  turn.provider = firstPresent(firstPresent(presentationText(presentation, "provider"),
                                            presentationText(presentation, "agentBackend")),
                               entry ? entry->agentBackend : std::nullopt);
  turn.executionId = firstPresent(presentationText(presentation, "executionId"),
                                  remembered ? remembered->executionId : std::nullopt);
  turn.sequence = firstPresent(presentationInteger(presentation, "sequence"),
                               remembered ? remembered->sequence : std::nullopt);
  turn.streamKind = firstPresent(presentationText(presentation, "streamKind"),
                                 remembered ? remembered->streamKind : std::nullopt);
  turn.projectId = state.selectedProjectId();
  // This is the runtime id, not the selected id, so compare it with other runtime ids.
  turn.conversationId = runtimeConversationIdFor(state.selectedConversationId());
  return turn;
}

bool ChatLiveTurn::selectedConversationHasLiveResponse() const {
  // Tested first because liveTurnOf still returns a turn in these states, and an interrupted one
  // must not count as a live response.
  if (selectedConversationIsStopping() || selectedConversationIsPaused()) return false;
  const auto turn = effectiveSelectedConversationLiveTurn();
  return turn && turn->isActive();
}

// Picks the user's messages that are queued and have a sequence number, leaving out those still
// being sent or failed. They keep the order they have in the state.
std::vector<RivuMessage> ChatLiveTurn::selectedPendingMessages() const {
  std::vector<RivuMessage> pending;
  const ChatProviderCore::StatePtr current = m_core.state();
  for (const RivuMessage& message : current->messages()) {
    if (message.author == RivuMessageAuthor::user && message.dispatchState == "queued" &&
        message.conversationSequence &&
        message.deliveryState != RivuMessageDeliveryState::sending &&
        message.deliveryState != RivuMessageDeliveryState::failed) {
      pending.push_back(message);
    }
  }
  return pending;
}

bool ChatLiveTurn::canCancelSelectedResponse() const {
  const ChatProviderCore::StatePtr current = m_core.state();
  const auto& conversation = current->selectedConversation();
  if (current->selectedConversationId().empty() || !conversation) return false;
  // Role conversations cannot be cancelled, even with a live response.
  if (conversation->scope == RivuConversationScope::role) return false;
  if (selectedConversationIsStopping() || selectedConversationIsPaused()) return false;
  // Queued messages alone are enough, so a stop is possible before any response has begun.
  return selectedConversationHasLiveResponse() || !selectedPendingMessages().empty();
}

QCoro::Task<void> ChatLiveTurn::cancelSelectedResponse() {
  if (m_core.isDisposed() || !canCancelSelectedResponse() || selectedConversationIsStopping())
    co_return;
  const ChatProviderCore::StatePtr current = m_core.state();
  const std::string conversationId = current->selectedConversationId();
  const std::string projectId = current->selectedProjectId();
  const auto turn = liveTurnOf(*current);
  // Kept before the prediction makes the state "stopping", because from then on liveTurnOf looks
  // here for what the feed lacks.
  if (turn) m_core.slot(conversationId).stoppedLiveTurn = *turn;

  const Instant now = m_core.clock().now();
  // The sequence is one above the current control: after 4 the stop gets 5, and isConfirmed waits
  // for 5 or more. The microseconds in the operation id tell repeated stops of one conversation
  // apart.
  auto control = std::make_shared<const RivuConversationControl>(RivuConversationControl{
      .operationId = "stop:" + conversationId + ":" + std::to_string(now.microsecondsSinceEpoch()),
      .sequence = controlSequenceOf(current->selectedConversation()) + 1,
      .action = "stop",
      .state = "stopping",
      .targetMessageId = turn ? std::optional(turn->messageId) : std::nullopt});

  auto apply = [conversationId,
                control](const ChatProviderCore::StatePtr& state) -> ChatProviderCore::StatePtr {
    // The prediction may meet a state where another conversation is selected, which must not
    // receive this stop.
    if (state->selectedConversationId() != conversationId || !state->selectedConversation()) {
      return state;
    }
    RivuConversation stopped = *state->selectedConversation();
    stopped.executionControl = control;
    return std::make_shared<const ConversationState>(
        state->copyWith({.selectedConversation = std::move(stopped)}));
  };
  // Selecting another conversation also ends the prediction. Accepting a higher sequence lets a
  // newer control settle it too.
  auto isConfirmed = [conversationId, control](const ChatProviderCore::StatePtr& state) {
    return state->selectedConversationId() != conversationId ||
           controlSequenceOf(state->selectedConversation()) >= control->sequence;
  };
  std::shared_ptr<RivuGateway> gateway = m_core.gateway();
  Clock* clock = &m_core.clock();
  // Captures what it needs instead of the object itself. The gateway is kept alive by the shared
  // pointer, but the clock is a plain pointer and has to outlive the call.
  auto commit = [gateway, clock, conversationId, projectId]() -> QCoro::Task<void> {
    return withTimeout<void>(*clock, kStopWait,
                             gateway->cancelConversationResponse(conversationId, projectId));
  };
  QCoro::Task<void> predicting = m_core.states().predict(
      std::move(commit), std::move(apply),
      PredictionOptions<ChatProviderCore::StatePtr, void>{.isConfirmed = std::move(isConfirmed)});
  co_await std::move(predicting);
}

// Acts just on a connected, loaded conversation, and leaves it to ConversationActivityRecovery to
// judge from the record, the live turn and the time whether the activity is stranded.
QCoro::Task<void> ChatLiveTurn::reconcileSelectedConversationActivity() {
  if (m_core.isDisposed()) co_return;
  const ChatProviderCore::StatePtr current = m_core.state();
  if (current->syncStatus() != SyncStatus::connected || current->conversationLoadError() ||
      current->selectedConversationId().empty() || !current->selectedConversation()) {
    co_return;
  }
  const std::string id = current->selectedConversationId();
  const auto turn = liveTurnOf(*current);
  if (!ConversationActivityRecovery::shouldFinish(*current->selectedConversation(),
                                                  turn && turn->isActive(), m_core.clock().now()) ||
      m_core.slot(id).settlingStrandedActivity) {
    co_return;
  }
  // Nothing suspends while this flag is set, so it stops a nested call made during the state
  // update. Catching everything below ensures it is lowered again.
  m_core.slot(id).settlingStrandedActivity = true;
  try {
    settleConversationActivityLocally(id);
    m_core.log().write("Trevix Rivu cleared stranded Manager activity for " + id + ".");
  } catch (...) {
    m_core.log().couldNot("clear stranded Manager activity for " + id, std::current_exception());
  }
  m_core.slot(id).settlingStrandedActivity = false;
}

// The conversation is checked again because the decision was read from state() while this edits
// the confirmed state. Nothing is sent to the gateway, so a later conversation record can set the
// activity anew.
void ChatLiveTurn::settleConversationActivityLocally(const std::string& conversationId) {
  m_core.updateConfirmed([&conversationId](const ConversationState& state) {
    if (state.selectedConversationId() != conversationId || !state.selectedConversation()) {
      return state;
    }
    RivuConversation settled = *state.selectedConversation();
    settled.isResponding = false;
    settled.activity = RivuConversationActivity::idle;
    settled.activeTurnId.reset();
    return state.copyWith({.selectedConversation = std::move(settled)});
  });
}

void ChatLiveTurn::attachLocalConversationLiveTurns(LocalLiveTurnSource source) {
  // The live turn comes from the feed alone: the host's source is not followed.
  (void)source;
  m_localConversationLiveTurns = {};
}

// Ignores the ticket source in the same way, and lets go of any source held before.
void ChatLiveTurn::attachLocalTicketLiveTurns(LocalLiveTurnSource source) {
  (void)source;
  m_localTicketLiveTurns = {};
}

}  // namespace trevix
