// Steering a running conversation turn with newer user messages, and cancelling it.

#include "agents/host/conversation/foundation_active_conversation_turn.h"

#include "agents/host/conversation/foundation_conversation_live_output.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using Turn = FoundationActiveConversationTurn;

// The first of `a` giving true and `b` giving false; a failure of either counts as its value.
QCoro::Task<bool> steeringFirstOf(Future<void> a, std::optional<Future<void>> b) {
  // Without `b` the wait ends only when `a` does. The first outcome wins and the later one is
  // ignored, not cancelled.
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

// Starts with a space so it can follow an id directly: sequence 12 gives " (conversation sequence
// 12)", and no sequence gives nothing.
std::string steeringSequenceSuffix(const RivuProjectConversationMessage& message) {
  if (!message.conversationSequence) return {};
  return " (conversation sequence " + std::to_string(*message.conversationSequence) + ")";
}

}  // namespace

// ---- which messages may steer ----

bool Turn::isNewerSteeringInput(const RivuProjectConversationMessage& message,
                                bool requireAcceptedOrder) const {
  // New input is measured against the last accepted steer, or against the claimed message while
  // there is none.
  const RivuProjectConversationMessage* reference =
      m_acceptedSteering.empty() ? nullptr : &m_acceptedSteering.back();
  // A last steer without a sequence falls back to the claimed message's sequence. With the claimed
  // message at 10 and an accepted steer at 12, a message numbered 11 or 12 is refused and 13
  // passes.
  const std::optional<std::int64_t> referenceSequence = reference && reference->conversationSequence
                                                            ? reference->conversationSequence
                                                            : m_lease.messageConversationSequence;
  if (message.conversationSequence && referenceSequence) {
    return *message.conversationSequence > *referenceSequence;
  }
  // A message without a sequence passes the loose check, but performSteer asks for accepted order
  // and then its creation time decides. A numbered message whose reference has no number is
  // compared by time in both modes.
  if (!message.conversationSequence && !requireAcceptedOrder) return true;
  const std::optional<Instant> time = parseIso8601(message.createdAtIso8601);
  const std::optional<Instant> referenceTime =
      reference ? parseIso8601(reference->createdAtIso8601)
                : parseIso8601(m_lease.messageCreatedAtIso8601.value_or(std::string()));
  // A time that cannot be parsed on either side counts as not newer, and so do equal times.
  if (!time || !referenceTime) return false;
  return *time > *referenceTime;
}

// Changes nothing, so it can be asked repeatedly: once to reserve the input and again after the
// waits in performSteer, during which the state it reads can change.
bool Turn::canSteer(const RivuProjectConversationMessage& message,
                    bool requireAcceptedOrder) const {
  if (m_finished) return false;
  if ((m_monitor && m_monitor->isSettled()) || m_cancelled || m_releaseRequested || m_released ||
      m_leaseLost || m_proposalDraftId || m_acceptedTicketId) {
    return false;
  }
  // A turn routed to a ticket, or with a decision still being applied, may be about to hand over,
  // so it takes no further input.
  if ((m_route && m_route->disposition == RivuProjectConversationTurnDisposition::ticketSteering) ||
      m_decisionInFlight) {
    return false;
  }
  if (message.author != "user") return false;
  if (message.organizationId != m_lease.organizationId || message.projectId != m_lease.projectId ||
      message.conversationId != m_lease.conversationId ||
      message.targetTicketId != m_lease.targetTicketId) {
    return false;
  }
  // A missing generation counts as 0: it matches a lease with none or with 0, but not one with 1.
  if (message.conversationGeneration.value_or(0) != m_lease.conversationGeneration.value_or(0)) {
    return false;
  }
  if (message.id == m_lease.messageId) return false;
  if (!isNewerSteeringInput(message, requireAcceptedOrder)) return false;
  // A blank body is fine as long as the message carries attachments.
  if (text::trim(message.body).empty() && message.attachments.empty()) return false;
  // A message is listed as accepted once the provider took it and as applied once the backend
  // recorded it. Either refuses a repeat, including one that was queued before the first copy was
  // accepted.
  if (std::find(m_appliedSteeringIds.begin(), m_appliedSteeringIds.end(), message.id) !=
      m_appliedSteeringIds.end()) {
    return false;
  }
  return std::none_of(m_acceptedSteering.begin(), m_acceptedSteering.end(),
                      [&message](const auto& accepted) { return accepted.id == message.id; });
}

// Each successful reservation needs a matching releaseSteeringInput, which steer attaches to its
// outcome. Until the set is empty, that method does not settle a completion the monitor holds
// back.
bool Turn::reserveSteeringInput(const RivuProjectConversationMessage& message) {
  if (!canSteer(message)) return false;
  m_reservedSteeringInputs.insert(message.id);
  return true;
}

void Turn::releaseSteeringInput(const std::string& messageId) {
  m_reservedSteeringInputs.erase(messageId);
  // Only the last release goes on: with A and B reserved, releasing A stops here and releasing B
  // settles the held completion.
  if (!m_reservedSteeringInputs.empty()) return;
  if (m_monitor) m_monitor->settleHeldCompletion();
  // Tested after the settling, so a stopped turn still gets its held completion settled and skips
  // only the history and live output.
  if (m_cancelled || m_releaseRequested || m_leaseLost || m_proposalDraftId || m_acceptedTicketId) {
    return;
  }
  if (m_history) m_history->accept(assistantMessages());
  queueRuntime(monitorActivity(), m_streamedText);
}

// Drops every reservation at once, for a cancellation or a failed steer. The steers themselves may
// still be running; their later releaseSteeringInput finds its id gone, which erase tolerates.
void Turn::abandonSteeringInputs() {
  m_reservedSteeringInputs.clear();
  if (!m_monitor) return;
  m_monitor->cancelSteering();
  m_monitor->settleHeldCompletion();
}

// Finds reserved input that is neither being sent nor accepted yet. With a, b and c reserved, a
// accepted and b in flight, the answer is true because of c.
bool Turn::hasUnappliedSteeringInput() const {
  return std::any_of(m_reservedSteeringInputs.begin(), m_reservedSteeringInputs.end(),
                     [this](const std::string& id) {
                       return id != m_steeringInFlight &&
                              std::none_of(m_acceptedSteering.begin(), m_acceptedSteering.end(),
                                           [&id](const auto& m) { return m.id == id; });
                     });
}

QCoro::Task<void> Turn::waitForSteering() {
  const std::shared_ptr<Turn> self = shared_from_this();
  Future<void> settled = m_steeringSettle;
  for (;;) {
    try {
      co_await settled;
    } catch (...) {
    }
    // A steer made during the wait replaces m_steeringSettle, so the loop waits again until the
    // future it awaited is still the current one. Failures do not matter here, only that the
    // steers have ended.
    if (m_steeringSettle == settled) co_return;
    settled = m_steeringSettle;
  }
}

// ---- the steer ----

Future<bool> Turn::steer(RivuProjectConversationMessage message,
                         std::map<std::string, std::string> localPaths,
                         std::optional<std::int64_t> controlSequence,
                         std::function<void(bool)> onNativeAccepted) {
  // Reserves the input before anything asynchronous starts. Two chains follow from here:
  // m_steeringChain holds the next steer back until the provider has answered for this one, while
  // m_steeringSettle lasts until this one has fully ended.
  if (!reserveSteeringInput(message)) {
    if (onNativeAccepted) onNativeAccepted(false);
    return Future<bool>::ready(false);
  }
  const Completer<bool> native;
  const std::string messageId = message.id;
  // Must read m_steeringChain before it is replaced below, or this steer would wait for itself.
  const Future<bool> outcome = toFuture(steerAfter(m_steeringChain, std::move(message),
                                                   controlSequence, std::move(localPaths), native));
  const std::weak_ptr<Turn> weak = weak_from_this();
  // Completing `native` with false changes nothing after an acceptance, but when the steer ended
  // early it frees the next one in the chain. The weak pointer keeps this callback from holding
  // the turn.
  outcome.whenDone([weak, native, messageId] {
    native.tryComplete(false);
    if (const auto self = weak.lock()) self->releaseSteeringInput(messageId);
  });
  // The next steer waits for the provider's answer and the callback, not for the backend record.
  // The lambda takes parameters instead of captures because a coroutine's captures would dangle
  // once the temporary lambda is gone.
  m_steeringChain =
      toFuture([](Future<bool> accepted, std::function<void(bool)> callback) -> QCoro::Task<void> {
        const bool value = co_await accepted;
        if (callback) callback(value);
      }(native.future(), std::move(onNativeAccepted)));
  // Joins the earlier steers with this one and swallows their failures, so waiting on it tells
  // only that they are over.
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

QCoro::Task<bool> Turn::steerAfter(Future<void> previous, RivuProjectConversationMessage message,
                                   std::optional<std::int64_t> controlSequence,
                                   std::map<std::string, std::string> localPaths,
                                   Completer<bool> nativeAcceptance) {
  const std::shared_ptr<Turn> self = shared_from_this();
  // The previous link fails if its acceptance callback threw; that must not keep this steer from
  // running.
  try {
    co_await previous;
  } catch (...) {
  }
  co_return co_await performSteer(std::move(message), controlSequence, std::move(localPaths),
                                  std::move(nativeAcceptance));
}

// Gives false when the message can no longer steer before it is sent, and true only after the
// backend recorded it. A failure from the sending onwards stops the whole turn and is rethrown.
QCoro::Task<bool> Turn::performSteer(RivuProjectConversationMessage message,
                                     std::optional<std::int64_t> controlSequence,
                                     std::map<std::string, std::string> localPaths,
                                     Completer<bool> nativeAcceptance) {
  const std::shared_ptr<Turn> self = shared_from_this();
  const auto steerable = [this, &message] { return canSteer(message, true); };
  if (!steerable()) co_return false;
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await untilLeaseLost(m_authoritativeLease.future());
  if (!authoritative) co_return false;
  // Raced against the end of the run, because a run that ends early might never signal a ready
  // provider turn and would leave this steer waiting.
  const std::optional<Future<void>> runEnd = m_run;
  if (!co_await steeringFirstOf(providerTurnReadySignal(), runEnd)) co_return false;
  if (!steerable()) co_return false;

  // If the thread is not known yet, its signal is raced against the end of the run. A failed
  // signal or an ended run both give no thread, and the steer is declined.
  std::optional<std::string> threadId = m_providerThreadId;
  if (!threadId) {
    Completer<std::optional<std::string>> ready;
    threadReadySignal().whenDone([ready, pending = threadReadySignal()] {
      ready.tryComplete(pending.hasError() ? std::nullopt : std::optional(pending.result()));
    });
    if (runEnd) runEnd->whenDone([ready] { ready.tryComplete(std::nullopt); });
    const Future<std::optional<std::string>> known = ready.future();
    threadId = co_await known;
  }
  if (!threadId || !steerable()) co_return false;

  const std::shared_ptr<AgentClient> client = m_setup.client;
  std::optional<std::string> activeTurnId;
  // Repeats when context preparation is under way again after the query, since the turn id fetched
  // meanwhile may no longer be the active one.
  do {
    if (m_monitor && m_monitor->isPreparingContext()) {
      const std::optional<Future<void>> preparation = m_monitor->contextPreparation();
      // Preparation ending, the monitor's start() finishing, a stop request or a lost lease can
      // each end the wait. Waking proves nothing by itself, so steerable() is asked again.
      Completer<void> awake;
      const auto wake = [awake] { awake.tryComplete(); };
      if (preparation) preparation->whenDone(wake);
      m_monitor->start().whenDone(wake);
      m_stopRequested.future().whenDone(wake);
      m_leaseEnded.future().whenDone(wake);
      const Future<void> woken = awake.future();
      co_await woken;
      if (!steerable()) co_return false;
    }
    activeTurnId = co_await client->activeTurnId(*threadId);
    if (!steerable()) co_return false;
  } while (m_monitor && m_monitor->isPreparingContext());

  // Registered before the steer goes out, so the entry for this thread is in place when usage
  // arrives. It is skipped while the model is unknown.
  if (m_setup.usageAttributions && m_model) {
    m_setup.usageAttributions->registerAttribution(
        UsageAttribution{.projectId = m_lease.projectId,
                         .ticketId = m_lease.targetTicketId,
                         .role = "manager",
                         .model = m_model,
                         .backend = client->backend()},
        *threadId);
  }
  // The highest assistant sequence before the steer, or -1 without messages: 3, 7 and 5 give 7. It
  // must be taken before sending, so that replies to the new input do not move the boundary sent
  // to the backend.
  std::int64_t boundary = -1;
  for (const RivuAssistantMessage& assistant : assistantMessages()) {
    boundary = std::max(boundary, assistant.sequence);
  }

  m_steeringInFlight = message.id;
  bool handed = false;
  std::exception_ptr failure;
  try {
    // Comes before the send, because provider events can arrive while steerTurn is still awaited.
    if (m_monitor) m_monitor->beginSteering(activeTurnId.value_or(std::string()));
    const std::string prompt = steeringPrompt(message, localPaths);
    const AgentImageSourcePolicy policy = AgentImageSourcePolicy::fromEnvironment();
    std::vector<std::string> images;
    // Sends the images of the original message and earlier steers again, as the prompt repeats
    // their text too. Each source is kept once at its first place: a, b followed by b, c gives a,
    // b, c.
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
    addImages(m_lease.messageBody, m_lease.attachments,
              m_lease.attachmentPaths.value_or(std::map<std::string, std::string>{}));
    for (const RivuProjectConversationMessage& accepted : m_acceptedSteering) {
      const auto paths = m_steeringLocalPaths.find(accepted.id);
      addImages(accepted.body, accepted.attachments,
                paths == m_steeringLocalPaths.end() ? std::map<std::string, std::string>{}
                                                    : paths->second);
    }
    addImages(message.body, message.attachments, localPaths);

    const std::weak_ptr<Turn> weak = weak_from_this();
    // The authority check given to the client holds the turn weakly, and a turn that is already
    // gone counts as stopped.
    co_await client->steerTurn(AgentTurnSteer{
        .assertAuthority =
            [weak] {
              const auto turn = weak.lock();
              if (!turn) {
                throw AgentStateError("This conversation stopped before provider acceptance.");
              }
              turn->assertProviderTurnAuthority();
            },
        .images = std::move(images),
        .prompt = prompt,
        .threadId = *threadId});
    handed = true;

    const FoundationPreparedConversationAssignment assignment = co_await prepareTurn();
    if (m_setup.threadBinding) {
      // Lists the inputs the thread now contains in order: the claimed message, the earlier
      // steers, then this one. It is added by hand because it joins m_acceptedSteering only below.
      std::vector<std::string> native{m_lease.messageId};
      for (const auto& accepted : m_acceptedSteering) native.push_back(accepted.id);
      native.push_back(message.id);
      m_setup.threadBinding(
          completeBinding(*threadId, assignment.projectDirectory, message.id, std::move(native)));
    }
    // Added to the accepted list before the in-flight mark is cleared, with no wait in between, so
    // hasUnappliedSteeringInput does not see it as open. The paths are kept for the prompts of
    // later steers.
    m_acceptedSteering.push_back(message);
    m_steeringLocalPaths[message.id] = localPaths;
    m_steeringInFlight.reset();

    m_steeringRecords =
        toFuture(recordSteer(m_steeringRecords, message, controlSequence, boundary));
    // A local copy, because the next steer may replace m_steeringRecords while this one waits.
    const Future<void> recorded = m_steeringRecords;
    // Accepting may run the next steer at once; the record chain keeps the applied ids in
    // acceptance order.
    nativeAcceptance.tryComplete(true);
    // A failed record still lands in the catch below, although acceptance was already reported as
    // true.
    co_await recorded;
    co_return true;
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the cleanup
    // has to wait for the interruption.
    failure = std::current_exception();
  }
  if (!handed && m_monitor) m_monitor->cancelSteering();
  // Set first, so canSteer refuses further input while the cleanup waits. Then the reservations
  // are dropped, the provider is interrupted and the stop is signalled, before the error goes to
  // the caller.
  m_releaseRequested = true;
  abandonSteeringInputs();
  co_await steeringInterruptQuietly(client, *threadId);
  m_stopRequested.tryComplete();
  // Cleared only if it still names this message, since a later steer may have put its own id
  // there.
  if (m_steeringInFlight == message.id) m_steeringInFlight.reset();
  std::rethrow_exception(failure);
}

// Records run in acceptance order; a failed record fails every later one of the turn.
QCoro::Task<void> Turn::recordSteer(Future<void> previous, RivuProjectConversationMessage message,
                                    std::optional<std::int64_t> controlSequence,
                                    std::int64_t afterAssistantSequence) {
  const std::shared_ptr<Turn> self = shared_from_this();
  co_await previous;
  // Checked after waiting for the earlier records, as the turn may have stopped meanwhile. It
  // throws before the backend is called.
  assertProviderTurnAuthority();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  const std::string messageId = message.id;
  co_await conversations->steerTurn(
      m_setup.identity, m_currentLease,
      RivuConversationSteeringRequest{.message = std::move(message),
                                      .controlSequence = controlSequence,
                                      .afterAssistantSequence = afterAssistantSequence});
  // Reached only after the backend call succeeded; the id is copied above because the message is
  // moved into the request.
  m_appliedSteeringIds.push_back(messageId);
}

// ---- the steering prompt ----

std::vector<std::string> Turn::steeringInputContent(
    const std::vector<RivuAttachment>& attachments, std::string_view body,
    const std::map<std::string, std::string>& localPaths) const {
  std::vector<std::string> lines{FoundationConversationPrompt::messageText(
      attachments,
      FoundationConversationPrompt::withoutImageAttachmentLinks(body, m_setup.storageHost))};
  std::vector<std::string> files;
  for (const RivuAttachment& attachment : attachments) {
    const auto path = localPaths.find(attachment.id);
    // Attachments without a local path are left out of the file list, and if none has one the
    // introductory line is left out too.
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

std::vector<std::string> Turn::steeringInputText(
    const RivuProjectConversationMessage& message,
    const std::map<std::string, std::string>& localPaths) const {
  return steeringInputContent(message.attachments, message.body, localPaths);
}

std::string Turn::steeringPrompt(const RivuProjectConversationMessage& message,
                                 const std::map<std::string, std::string>& localPaths) const {
  // The order carries the meaning: the rule for reading, the original input, earlier corrections,
  // and the newest message last. It must be built before the message joins m_acceptedSteering, or
  // the message would also appear as an earlier correction.
  std::vector<std::string> lines{
      "The user sent a NEW message while this turn was running. It is the newest instruction, "
      "not a recap of an earlier correction. Any CURRENT MESSAGE or newest-message marker earlier "
      "in this thread is now historical. This input may replace, cancel, or refine the original "
      "request. Follow its latest intent and preserve only compatible earlier constraints. Do not "
      "finish an obsolete answer and append the correction to it.",
      "Original accepted input " + m_lease.messageId +
          ", historical context only. It is included because interruption may precede native "
          "transcript persistence. Preserve compatible requirements and completed work; do not "
          "restart or finish work that later input replaces:"};
  const auto append = [&lines](std::vector<std::string> more) {
    lines.insert(lines.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  };
  append(
      steeringInputContent(m_lease.attachments, m_lease.messageBody,
                           m_lease.attachmentPaths.value_or(std::map<std::string, std::string>{})));
  lines.emplace_back("End of original input context.");
  if (!m_acceptedSteering.empty()) {
    lines.emplace_back(
        "Earlier corrections accepted during this same running turn follow in order. They are "
        "context, not new requests to execute again. Retain their compatible instructions even if "
        "interruption prevented them from reaching the saved native transcript. The newest input "
        "after this context overrides any conflicts.");
    for (const RivuProjectConversationMessage& accepted : m_acceptedSteering) {
      lines.push_back("Earlier accepted input: " + accepted.id + steeringSequenceSuffix(accepted));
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
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += lines[i];
  }
  return prompt;
}

// ---- cancellation ----

QCoro::Task<bool> Turn::requestCancel() {
  // A second cancel returns false at once, even while the first is still waiting.
  if (m_finished || m_released || m_leaseLost || m_cancelled) co_return false;
  const std::shared_ptr<Turn> self = shared_from_this();
  // Taken before the steering is abandoned, so that later changes in the monitor do not alter what
  // the cancelled turn shows.
  m_frozenMessages =
      m_monitor ? m_monitor->assistantMessages() : std::vector<RivuAssistantMessage>{};
  // Set before the first wait, so that a steer or decision resuming meanwhile sees the
  // cancellation and gives up.
  m_cancelled = true;
  abandonSteeringInputs();
  m_liveOutput->dispose();
  if (m_setup.liveTurn) {
    // Handed directly to the callback, as the live output has just been disposed; that object
    // still supplies the next sequence number.
    RivuProjectConversationLiveTurn stopping =
        localLiveTurn("stopping", m_streamedText, assistantMessages());
    stopping.hostId = m_lease.hostId;
    stopping.fragment = m_streamedText;
    stopping.sequence = m_liveOutput->nextLocalLiveSequence();
    m_setup.liveTurn(std::move(stopping));
  }
  if (m_providerThreadId) {
    const std::string threadId = *m_providerThreadId;
    try {
      // Waits at most 3 seconds here and 3 more for the run below, so the two together take about
      // 6 seconds. Neither a timeout nor an error takes the cancellation back.
      co_await withTimeout(m_clock, kCancelWait, m_setup.client->interruptTurn(threadId));
    } catch (const TimedOut&) {
      m_log.write("Trevix Rivu timed out interrupting conversation turn " + threadId +
                      "; cancellation remains requested.",
                  {}, "Trevix Rivu timed out interrupting conversation turn");
    } catch (...) {
    }
  }
  // Signalled even when the interruption failed, so the run learns of the stop without the
  // provider's help.
  m_stopRequested.tryComplete();
  try {
    // start() is single-flight, so this joins the run already in progress instead of beginning a
    // second one.
    co_await withTimeout(m_clock, kCancelWait, start());
  } catch (const TimedOut&) {
    m_log.write(
        "Trevix Rivu timed out waiting for conversation cancellation to settle; the executor will "
        "finish in the background.");
  } catch (...) {
  }
  // True means that the cancellation was requested, not that the run has ended, since both waits
  // may have timed out.
  co_return true;
}

}  // namespace trevix
