// Steering a running conversation turn with newer user messages.

#include "agents/host/conversation/foundation_conversation_turn_steering.h"

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// The first of `a` giving true and `b` giving false; a failure of either counts as its value.
QCoro::Task<bool> steeringFirstOf(Future<void> a, std::optional<Future<void>> b) {
  // Both callbacks share this completer and ignore how their future ended, so a failed one settles
  // the race just as a finished one does. tryComplete keeps the first value and drops the later.
  // Without `b`, only `a` can settle it.
  Completer<bool> first;
  a.whenDone([first] { first.tryComplete(true); });
  if (b) b->whenDone([first] { first.tryComplete(false); });
  const Future<bool> settled = first.future();
  co_return co_await settled;
}

// An interruption's failure changes nothing: the turn stops either way.
QCoro::Task<void> steeringInterruptQuietly(std::shared_ptr<AgentClient> client,
                                           std::string threadId) {
  try {
    co_await client->interruptTurn(std::move(threadId));
  } catch (...) {
  }
}

// The leading space belongs to the suffix, so callers append it straight to an id: sequence 7
// gives " (conversation sequence 7)", and a message without a sequence adds nothing.
std::string steeringSequenceSuffix(const RivuProjectConversationMessage& message) {
  if (!message.conversationSequence) return {};
  return " (conversation sequence " + std::to_string(*message.conversationSequence) + ")";
}

}  // namespace

FoundationConversationTurnSteering::FoundationConversationTurnSteering(
    FoundationActiveConversationTurn& turn)
    : m_turn(turn) {}

// Compares the message with the newest accepted steer, or with the turn's own message while there
// is none. Sequences decide when both sides have one, otherwise the creation times do. With the
// turn at 10 and an accepted steer at 12, message 11 is refused, 12 is refused because the
// comparison is strict, and 13 passes.
bool FoundationConversationTurnSteering::isNewerSteeringInput(
    const RivuProjectConversationMessage& message, bool requireAcceptedOrder) const {
  const RivuProjectConversationMessage* reference =
      m_acceptedSteering.empty() ? nullptr : &m_acceptedSteering.back();
  // An accepted steer that carries no sequence does not end the comparison by sequence: the turn's
  // own message then supplies the reference number.
  const std::optional<std::int64_t> referenceSequence =
      reference && reference->conversationSequence ? reference->conversationSequence
                                                   : m_turn.m_lease.messageConversationSequence;
  if (message.conversationSequence && referenceSequence) {
    return *message.conversationSequence > *referenceSequence;
  }
  // At reservation an unsequenced message passes here whatever its time. steeringTarget asks again
  // with the accepted order required, and then the time below has to prove it newer.
  if (!message.conversationSequence && !requireAcceptedOrder) return true;
  const std::optional<Instant> time = parseIso8601(message.createdAtIso8601);
  const std::optional<Instant> referenceTime =
      reference ? parseIso8601(reference->createdAtIso8601)
                : parseIso8601(m_turn.m_lease.messageCreatedAtIso8601.value_or(std::string()));
  // A time that cannot be parsed on either side refuses the message, and so do equal times,
  // because order cannot be proved.
  if (!time || !referenceTime) return false;
  return *time > *referenceTime;
}

// Changes no state, so steeringTarget can ask it again after its waits. It does not look at the
// reserved inputs on purpose of that repeat: by then the message under test is itself reserved and
// would refuse itself.
bool FoundationConversationTurnSteering::canSteer(const RivuProjectConversationMessage& message,
                                                  bool requireAcceptedOrder) const {
  if (m_turn.m_end.ended()) return false;
  // The monitor does not exist until the thread is resolved, so its absence does not refuse a
  // steer; such an input is reserved early and waits in steeringTarget. A stop, a release or a
  // hand-off to a draft or ticket closes the turn to new input.
  if ((m_turn.m_monitor && m_turn.m_monitor->isSettled()) || m_turn.m_cancelled ||
      m_turn.m_releaseRequested || m_turn.m_proposalDraftId || m_turn.m_acceptedTicketId) {
    return false;
  }
  if ((m_turn.m_route &&
       m_turn.m_route->disposition == RivuProjectConversationTurnDisposition::ticketSteering) ||
      m_turn.m_actions.isDecisionInFlight()) {
    return false;
  }
  if (message.author != "user") return false;
  // The whole scope has to match, the target ticket included: a turn without a ticket takes only
  // messages without one.
  if (message.organizationId != m_turn.m_lease.organizationId ||
      message.projectId != m_turn.m_lease.projectId ||
      message.conversationId != m_turn.m_lease.conversationId ||
      message.targetTicketId != m_turn.m_lease.targetTicketId) {
    return false;
  }
  // An unset generation counts as 0, so unset and 0 match while unset and 1 do not.
  if (message.conversationGeneration.value_or(0) !=
      m_turn.m_lease.conversationGeneration.value_or(0)) {
    return false;
  }
  if (message.id == m_turn.m_lease.messageId) return false;
  if (!isNewerSteeringInput(message, requireAcceptedOrder)) return false;
  // A blank body is enough when the message brings at least one attachment.
  if (text::trim(message.body).empty() && message.attachments.empty()) return false;
  if (std::find(m_appliedSteeringIds.begin(), m_appliedSteeringIds.end(), message.id) !=
      m_appliedSteeringIds.end()) {
    return false;
  }
  // The accepted list is filled before the backend record completes, so this check catches a
  // repeat during the time when the id is not yet among the applied ones.
  return std::none_of(m_acceptedSteering.begin(), m_acceptedSteering.end(),
                      [&message](const auto& accepted) { return accepted.id == message.id; });
}

// Uses the lenient order check, since the strict one follows when the steer's turn comes. The ids
// form a set: reserving one twice leaves a single entry, which one release removes.
bool FoundationConversationTurnSteering::reserveSteeringInput(
    const RivuProjectConversationMessage& message) {
  if (!canSteer(message)) return false;
  m_reservedSteeringInputs.insert(message.id);
  return true;
}

// Only the release that empties the set goes further. With A and B reserved, releasing A returns
// early and releasing B settles the held completion and publishes what was held back. An unknown
// id is harmless to the set, but if the set is already empty the steps below run again.
void FoundationConversationTurnSteering::releaseSteeringInput(const std::string& messageId) {
  m_reservedSteeringInputs.erase(messageId);
  if (!m_reservedSteeringInputs.empty()) return;
  if (m_turn.m_monitor) m_turn.m_monitor->settleHeldCompletion();
  if (m_turn.m_cancelled || m_turn.m_releaseRequested || m_turn.m_end.leaseLost() ||
      m_turn.m_proposalDraftId || m_turn.m_acceptedTicketId) {
    return;
  }
  // While an input is reserved, the monitor's message callback drops its lists instead of queueing
  // them. The history therefore gets the complete current list here, and the runtime activity is
  // queued anew with the text streamed so far.
  if (m_turn.m_output.history())
    m_turn.m_output.history()->accept(m_turn.m_output.assistantMessages());
  m_turn.m_output.queueRuntime(m_turn.m_output.monitorActivity(), m_turn.m_output.streamedText());
}

// Drops every reservation at once, including those of steers still waiting in the chain. The set
// is cleared first because the monitor's publicationHeld callback reads it, and the held
// completion is to settle with nothing reserved. Nothing is published here, unlike in
// releaseSteeringInput.
void FoundationConversationTurnSteering::abandonSteeringInputs() {
  m_reservedSteeringInputs.clear();
  if (!m_turn.m_monitor) return;
  m_turn.m_monitor->cancelSteering();
  m_turn.m_monitor->settleHeldCompletion();
}

// True while some reserved input is still waiting to be handed over. If A is accepted but not yet
// recorded, B is in flight and C is queued, only C counts. With nothing in flight the optional is
// empty and equals no id, so it excludes none.
bool FoundationConversationTurnSteering::hasUnappliedSteeringInput() const {
  return std::any_of(m_reservedSteeringInputs.begin(), m_reservedSteeringInputs.end(),
                     [this](const std::string& id) {
                       return id != m_steeringInFlight &&
                              std::none_of(m_acceptedSteering.begin(), m_acceptedSteering.end(),
                                           [&id](const auto& m) { return m.id == id; });
                     });
}

QCoro::Task<void> FoundationConversationTurnSteering::waitForSteering() {
  const std::shared_ptr<FoundationActiveConversationTurn> self = m_turn.shared_from_this();
  Future<void> settled = m_steeringSettle;
  for (;;) {
    try {
      co_await settled;
    } catch (...) {
    }
    // steer() replaces m_steeringSettle with a future that also awaits the one before it. If it
    // changed during the wait, waiting for the newest covers all steers started in between; if
    // not, nothing is left to wait for.
    if (m_steeringSettle == settled) co_return;
    settled = m_steeringSettle;
  }
}

// Queues the message behind the earlier steers and returns the future of its outcome. Two chains
// are kept apart: m_steeringChain moves on once the provider accepted or refused and the callback
// ran, while m_steeringSettle waits for the whole steer with its backend record. So B may be
// handed over while A is still being recorded.
Future<bool> FoundationConversationTurnSteering::steer(
    RivuProjectConversationMessage message, std::map<std::string, std::string> localPaths,
    std::optional<std::int64_t> controlSequence, std::function<void(bool)> onNativeAccepted) {
  // A refused message has reserved nothing, so there is nothing to release, and the callback hears
  // false before this method returns.
  if (!reserveSteeringInput(message)) {
    if (onNativeAccepted) onNativeAccepted(false);
    return Future<bool>::ready(false);
  }
  const Completer<bool> native;
  // Copied before the message is moved into the coroutine, because the release below still needs
  // the id.
  const std::string messageId = message.id;
  const Future<bool> outcome = toFuture(steerAfter(m_steeringChain, std::move(message),
                                                   controlSequence, std::move(localPaths), native));
  const std::weak_ptr<FoundationActiveConversationTurn> weak = m_turn.weak_from_this();
  // Runs however the steer ended. If the provider accepted, `native` already holds true and this
  // false is ignored; if not, it lets the chain go on to the next steer. The reservation is
  // released in both cases, provided the turn still exists.
  outcome.whenDone([weak, native, messageId] {
    native.tryComplete(false);
    if (const auto self = weak.lock()) self->steering().releaseSteeringInput(messageId);
  });
  // The coroutine lambda takes its values as parameters, which live in the coroutine's frame.
  // Captures would belong to the temporary lambda and be gone after the first suspension. The same
  // holds for the settle chain below.
  m_steeringChain =
      toFuture([](Future<bool> accepted, std::function<void(bool)> callback) -> QCoro::Task<void> {
        const bool value = co_await accepted;
        if (callback) callback(value);
      }(native.future(), std::move(onNativeAccepted)));
  m_steeringSettle = toFuture([](Future<void> before, Future<bool> steered) -> QCoro::Task<void> {
    try {
      co_await before;
    } catch (...) {
    }
    try {
      co_await steered;
    } catch (...) {
    }
  }(m_steeringSettle, outcome));
  return outcome;
}

// Waits for the steer before it. `native` is only ever completed with a value, so a failure in
// `previous` comes from that steer's callback, and it must not keep this message from its own
// attempt.
QCoro::Task<bool> FoundationConversationTurnSteering::steerAfter(
    Future<void> previous, RivuProjectConversationMessage message,
    std::optional<std::int64_t> controlSequence, std::map<std::string, std::string> localPaths,
    Completer<bool> nativeAcceptance) {
  const std::shared_ptr<FoundationActiveConversationTurn> self = m_turn.shared_from_this();
  try {
    co_await previous;
  } catch (...) {
  }
  co_return co_await performSteer(std::move(message), controlSequence, std::move(localPaths),
                                  std::move(nativeAcceptance));
}

// Waits until the provider's turn can take input, then returns its ids. The turn can be stopped,
// released or handed off during any suspension, so the strict canSteer is repeated along the way.
// None means the message is refused, with nothing handed over yet.
QCoro::Task<std::optional<FoundationConversationTurnSteering::SteeringTarget>>
FoundationConversationTurnSteering::steeringTarget(RivuProjectConversationMessage message) {
  const std::shared_ptr<FoundationActiveConversationTurn> self = m_turn.shared_from_this();
  const auto steerable = [this, &message] { return canSteer(message, true); };
  if (!steerable()) co_return std::nullopt;
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await m_turn.untilLeaseLost(m_turn.m_authoritativeLease.future());
  if (!authoritative) co_return std::nullopt;
  // runMergedTurn completes the ready signal only after the provider's turn has started. A run
  // that fails before that would leave this wait open, so the run's end also settles it and
  // refuses the steer.
  const std::optional<Future<void>> runEnd = m_turn.m_run;
  if (!co_await steeringFirstOf(m_turn.m_thread.providerTurnReadySignal(), runEnd)) {
    co_return std::nullopt;
  }
  if (!steerable()) co_return std::nullopt;

  std::optional<std::string> threadId = m_turn.m_providerThreadId;
  if (!threadId) {
    // The thread's signal and the run's end race for this completer. A failed signal or an ended
    // run gives none, which refuses the message below.
    Completer<std::optional<std::string>> ready;
    m_turn.m_thread.threadReadySignal().whenDone(
        [ready, pending = m_turn.m_thread.threadReadySignal()] {
          ready.tryComplete(pending.hasError() ? std::nullopt : std::optional(pending.result()));
        });
    if (runEnd) runEnd->whenDone([ready] { ready.tryComplete(std::nullopt); });
    const Future<std::optional<std::string>> known = ready.future();
    threadId = co_await known;
  }
  if (!threadId || !steerable()) co_return std::nullopt;

  const std::shared_ptr<AgentClient> client = m_turn.m_setup.client;
  std::optional<std::string> activeTurnId;
  // The active turn id is asked for only outside context preparation, and asked again if the
  // monitor began preparing while the request was out, because the id received may then no longer
  // be the active one.
  do {
    const std::shared_ptr<FoundationConversationTurnMonitor>& monitor = m_turn.m_monitor;
    if (monitor && monitor->isPreparingContext()) {
      const std::optional<Future<void>> preparation = monitor->contextPreparation();
      // The end of the preparation, the monitor's outcome, a stop or a lost lease wakes this wait.
      // It does not matter which came first: the check after it decides whether to go on. Without
      // a preparation future the other three still wake it.
      Completer<void> awake;
      const auto wake = [awake] { awake.tryComplete(); };
      if (preparation) preparation->whenDone(wake);
      monitor->start().whenDone(wake);
      m_turn.m_stopRequested.future().whenDone(wake);
      m_turn.m_leaseEnded.future().whenDone(wake);
      const Future<void> woken = awake.future();
      co_await woken;
      if (!steerable()) co_return std::nullopt;
    }
    activeTurnId = co_await client->activeTurnId(*threadId);
    if (!steerable()) co_return std::nullopt;
  } while (m_turn.m_monitor && m_turn.m_monitor->isPreparingContext());
  co_return SteeringTarget{.threadId = *threadId, .activeTurnId = activeTurnId};
}

// Collects in the order turn, accepted steers, new message and keeps the first occurrence of a
// source. Sources a, b from the turn, b, c from an accepted steer and a, d from the new message
// give a, b, c, d.
std::vector<std::string> FoundationConversationTurnSteering::steeringImages(
    const RivuProjectConversationMessage& message,
    const std::map<std::string, std::string>& localPaths) const {
  const RivuProjectConversationTurnLease& lease = m_turn.m_lease;
  const AgentImageSourcePolicy policy = AgentImageSourcePolicy::fromEnvironment();
  std::vector<std::string> images;
  const auto addImages = [&images, &policy](std::string_view body,
                                            const std::vector<RivuAttachment>& attachments,
                                            const std::map<std::string, std::string>& paths) {
    for (std::string& source :
         FoundationConversationPrompt::imageSources(body, attachments, paths, policy)) {
      if (std::find(images.begin(), images.end(), source) == images.end()) {
        images.push_back(std::move(source));
      }
    }
  };
  addImages(lease.messageBody, lease.attachments,
            lease.attachmentPaths.value_or(std::map<std::string, std::string>{}));
  for (const RivuProjectConversationMessage& accepted : m_acceptedSteering) {
    const auto paths = m_steeringLocalPaths.find(accepted.id);
    addImages(
        accepted.body, accepted.attachments,
        paths == m_steeringLocalPaths.end() ? std::map<std::string, std::string>{} : paths->second);
  }
  addImages(message.body, message.attachments, localPaths);
  return images;
}

// Returns false only while nothing has been handed over. From then on the result is true after the
// backend record, or an exception after the turn has been released. The order is fixed: provider,
// thread binding, accepted list, acceptance signal, record.
QCoro::Task<bool> FoundationConversationTurnSteering::performSteer(
    RivuProjectConversationMessage message, std::optional<std::int64_t> controlSequence,
    std::map<std::string, std::string> localPaths, Completer<bool> nativeAcceptance) {
  const std::shared_ptr<FoundationActiveConversationTurn> self = m_turn.shared_from_this();
  const std::optional<SteeringTarget> target = co_await steeringTarget(message);
  // `nativeAcceptance` stays open here; the callback in steer() completes it with false when this
  // coroutine ends.
  if (!target) co_return false;
  const std::string& threadId = target->threadId;
  const std::shared_ptr<AgentClient> client = m_turn.m_setup.client;
  const RivuProjectConversationTurnLease& lease = m_turn.m_lease;
  if (m_turn.m_setup.usageAttributions && m_turn.m_model) {
    m_turn.m_setup.usageAttributions->registerAttribution(
        UsageAttribution{.projectId = lease.projectId,
                         .ticketId = lease.targetTicketId,
                         .role = "manager",
                         .model = m_turn.m_model,
                         .backend = client->backend()},
        threadId);
  }
  // The highest assistant sequence before the hand-over: 0, 1 and 2 give 2, and no messages leave
  // -1. It is read before steerTurn suspends, so replies that arrive after the hand-over do not
  // raise it.
  std::int64_t boundary = -1;
  for (const RivuAssistantMessage& assistant : m_turn.m_output.assistantMessages()) {
    boundary = std::max(boundary, assistant.sequence);
  }

  // From here hasUnappliedSteeringInput no longer counts this input as waiting.
  m_steeringInFlight = message.id;
  bool handed = false;
  std::exception_ptr failure;
  try {
    if (m_turn.m_monitor) m_turn.m_monitor->beginSteering(target->activeTurnId.value_or(""));
    const std::weak_ptr<FoundationActiveConversationTurn> weak = m_turn.weak_from_this();
    // The authority check holds the turn weakly, so the request does not keep it alive, and it
    // throws if the turn is gone or may no longer act. The prompt and images are built while this
    // message is not yet in the accepted list, so it appears once, as the newest.
    co_await client->steerTurn(AgentTurnSteer{
        .assertAuthority =
            [weak] {
              const auto turn = weak.lock();
              if (!turn) {
                throw AgentStateError("This conversation stopped before provider acceptance.");
              }
              turn->assertProviderTurnAuthority();
            },
        .images = steeringImages(message, localPaths),
        .prompt = steeringPrompt(message, localPaths),
        .threadId = threadId});
    handed = true;

    // prepareTurn keeps its first result, so this returns the run's own assignment and prepares
    // nothing again.
    const FoundationPreparedConversationAssignment assignment =
        co_await m_turn.m_thread.prepareTurn();
    if (m_turn.m_setup.threadBinding) {
      // Lists the inputs of the provider thread in order. With turn message m1 and accepted steer
      // m2, steering m3 binds m1, m2, m3. Building the list after the push below would name m3
      // twice.
      std::vector<std::string> native{lease.messageId};
      for (const auto& accepted : m_acceptedSteering) native.push_back(accepted.id);
      native.push_back(message.id);
      m_turn.m_setup.threadBinding(m_turn.m_thread.completeBinding(
          threadId, assignment.projectDirectory, message.id, std::move(native)));
    }
    // The message must be on the accepted list before the in-flight mark is cleared, or it would
    // briefly count as waiting. Both must precede the acceptance signal, since the next steer
    // compares its order with this message and repeats it in its prompt.
    m_acceptedSteering.push_back(message);
    m_steeringLocalPaths[message.id] = localPaths;
    m_steeringInFlight.reset();

    m_steeringRecords =
        toFuture(recordSteer(m_steeringRecords, message, controlSequence, boundary));
    // A copy is awaited because the next steer can replace m_steeringRecords as soon as acceptance
    // is signalled.
    const Future<void> recorded = m_steeringRecords;
    // Accepting may run the next steer at once; the record chain keeps the applied ids in
    // acceptance order.
    nativeAcceptance.tryComplete(true);
    co_await recorded;
    co_return true;
  } catch (...) {
    // A coroutine cannot co_await inside a catch handler, so the exception is kept and the
    // clean-up with its interruption runs after it.
    failure = std::current_exception();
  }
  if (!handed && m_turn.m_monitor) m_turn.m_monitor->cancelSteering();
  // Set before the reservations are dropped, so that queued steers find canSteer false and a later
  // release publishes nothing.
  m_turn.m_releaseRequested = true;
  abandonSteeringInputs();
  co_await steeringInterruptQuietly(client, threadId);
  // Completed after the interruption attempt. It wakes the run's wait for an answer, which sees
  // the release request and ends without a reply.
  m_turn.m_stopRequested.tryComplete();
  // If only the record failed, the next steer may already be in flight under its own id, which
  // must stay.
  if (m_steeringInFlight == message.id) m_steeringInFlight.reset();
  // Fails the future steer() returned. If the failure came after acceptance, onNativeAccepted has
  // already been given true and hears nothing more.
  std::rethrow_exception(failure);
}

// Records run in acceptance order; a failed record fails every later one of the turn.
QCoro::Task<void> FoundationConversationTurnSteering::recordSteer(
    Future<void> previous, RivuProjectConversationMessage message,
    std::optional<std::int64_t> controlSequence, std::int64_t afterAssistantSequence) {
  const std::shared_ptr<FoundationActiveConversationTurn> self = m_turn.shared_from_this();
  co_await previous;
  // The wait for earlier records can outlast the turn's right to act, so the authority is checked
  // again just before the backend call.
  m_turn.assertProviderTurnAuthority();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_turn.m_setup.conversations;
  const std::string messageId = message.id;
  co_await conversations->steerTurn(
      m_turn.m_setup.identity, m_turn.m_currentLease,
      RivuConversationSteeringRequest{.message = std::move(message),
                                      .controlSequence = controlSequence,
                                      .afterAssistantSequence = afterAssistantSequence});
  // Reached only when the backend took the record, so the applied ids can lag behind the accepted
  // messages but never name one that failed.
  m_appliedSteeringIds.push_back(messageId);
}

// Gives the message text first, without the image links because images travel separately, and then
// one line for each attachment with a local path, in attachment order. Attachments without a path
// are skipped, and without files the introducing sentence is left out too.
std::vector<std::string> FoundationConversationTurnSteering::steeringInputContent(
    const std::vector<RivuAttachment>& attachments, std::string_view body,
    const std::map<std::string, std::string>& localPaths) const {
  std::vector<std::string> lines{FoundationConversationPrompt::messageText(
      attachments,
      FoundationConversationPrompt::withoutImageAttachmentLinks(body, m_turn.m_setup.storageHost))};
  std::vector<std::string> files;
  for (const RivuAttachment& attachment : attachments) {
    const auto path = localPaths.find(attachment.id);
    if (path == localPaths.end()) continue;
    files.push_back("- " + attachment.name + " (" + std::string(enumName(attachment.kind)) +
                    "): " + path->second);
  }
  if (!files.empty()) {
    lines.emplace_back(
        "These verified files are host input. Read them when useful; do not repeat their local "
        "paths to the user:");
    lines.insert(lines.end(), files.begin(), files.end());
  }
  return lines;
}

std::vector<std::string> FoundationConversationTurnSteering::steeringInputText(
    const RivuProjectConversationMessage& message,
    const std::map<std::string, std::string>& localPaths) const {
  return steeringInputContent(message.attachments, message.body, localPaths);
}

// Orders the input from oldest to newest: the rule for reading it, the turn's own message, the
// accepted steers, and last the message being sent. Earlier input is repeated in full because an
// interrupted provider turn may not have saved it in its transcript.
std::string FoundationConversationTurnSteering::steeringPrompt(
    const RivuProjectConversationMessage& message,
    const std::map<std::string, std::string>& localPaths) const {
  std::vector<std::string> lines{
      "The user sent a NEW message while this turn was running. It is the newest instruction, "
      "not a recap of an earlier correction. Any CURRENT MESSAGE or newest-message marker earlier "
      "in this thread is now historical. This input may replace, cancel, or refine the original "
      "request. Follow its latest intent and preserve only compatible earlier constraints. Do not "
      "finish an obsolete answer and append the correction to it.",
      "Original accepted input " + m_turn.m_lease.messageId +
          ", historical context only. It is included because interruption may precede native "
          "transcript persistence. Preserve compatible requirements and completed work; do not "
          "restart or finish work that later input replaces:"};
  const auto append = [&lines](std::vector<std::string> more) {
    lines.insert(lines.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  };
  append(steeringInputContent(
      m_turn.m_lease.attachments, m_turn.m_lease.messageBody,
      m_turn.m_lease.attachmentPaths.value_or(std::map<std::string, std::string>{})));
  lines.emplace_back("End of original input context.");
  if (!m_acceptedSteering.empty()) {
    lines.emplace_back(
        "Earlier corrections accepted during this same running turn follow in order. They are "
        "context, not new requests to execute again. Retain their compatible instructions even if "
        "interruption prevented them from reaching the saved native transcript. The newest input "
        "after this context overrides any conflicts.");
    for (const RivuProjectConversationMessage& accepted : m_acceptedSteering) {
      lines.push_back("Earlier accepted input: " + accepted.id + steeringSequenceSuffix(accepted));
      // An accepted steer without stored paths is still repeated, only without file lines.
      const auto paths = m_steeringLocalPaths.find(accepted.id);
      append(steeringInputContent(accepted.attachments, accepted.body,
                                  paths == m_steeringLocalPaths.end()
                                      ? std::map<std::string, std::string>{}
                                      : paths->second));
    }
    lines.emplace_back("End of earlier correction context.");
  }
  lines.push_back("Newest accepted user message: " + message.id + steeringSequenceSuffix(message));
  lines.push_back("Accepted at: " + message.createdAtIso8601);
  append(steeringInputText(message, localPaths));
  std::string prompt;
  // Newlines go between entries only, so the prompt does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += lines[i];
  }
  return prompt;
}

// A steer counts from the provider's acceptance, so this id can name a message whose backend
// record is still running and which steeringMessageIds does not list yet.
std::string FoundationConversationTurnSteering::latestAcceptedActionMessageId() const {
  return m_acceptedSteering.empty() ? m_turn.m_lease.messageId : m_acceptedSteering.back().id;
}

}  // namespace trevix
