// The provider thread of a conversation turn and its one merged provider turn: thread resolution,
// context loading, the turn's start, its readiness signals and the agent's action callbacks.

#include "agents/host/conversation/foundation_active_conversation_turn.h"

#include "agents/host/conversation/foundation_conversation_context_loader.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/turns/call_conversation_tool.h"
#include "agents/turns/conversation_tool_catalog.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"

#include <utility>

namespace trevix {

namespace {

using Turn = FoundationActiveConversationTurn;

// Starting a thread, resuming one and starting the turn all build their instructions here from
// m_lease, so the three requests are derived from the same two facts: whether the conversation is
// a gallery one and whether a sketch is targeted.
std::string turnDeveloperInstructions(const RivuProjectConversationTurnLease& lease) {
  return FoundationConversationPrompt::developerInstructions(
      RivuSketchConversationIdentity::isGallery(lease.conversationId),
      lease.targetSketchId.has_value());
}

// A key holding JSON null counts as not given, while an empty string counts as given:
// {"ticketTitle": null} yields false and {"ticketTitle": ""} yields true.
bool actionArgumentGiven(const Value& map, std::string_view key) {
  const auto found = map.find(std::string(key));
  return found != map.end() && !found->is_null();
}

}  // namespace

// ---- signals ----

Future<std::string> Turn::threadReadySignal() {
  // Whoever comes first creates the completer, a waiter here or runMergedTurn when it has the
  // thread id, so a caller may ask before or after the thread is resolved and still get the same
  // future.
  if (!m_threadReady) m_threadReady.emplace();
  return m_threadReady->future();
}

Future<void> Turn::providerTurnReadySignal() {
  if (!m_providerTurnReady) m_providerTurnReady.emplace();
  // This serves a caller that asks after the turn has begun. While m_startingProviderTurn is set,
  // a turn id on the stream is not enough: the signal then has to wait until runMergedTurn has
  // returned from startTurn and reported the full binding.
  if (!m_startingProviderTurn && m_monitor &&
      m_monitor->conversationStream().turnId().has_value()) {
    m_providerTurnReady->tryComplete();
  }
  return m_providerTurnReady->future();
}

Future<void> Turn::proposalAcceptedSignal() {
  if (!m_proposalAccepted) m_proposalAccepted.emplace();
  return m_proposalAccepted->future();
}

// Run through the assertAuthority callback of startTurn. Unlike ensureActionIsCurrent it also
// refuses after a release request, and it ignores pending steering and decisions in flight.
void Turn::assertProviderTurnAuthority() const {
  if (m_cancelled || m_releaseRequested || isEnded() || m_proposalDraftId ||
      m_acceptedTicketId) {
    throw AgentStateError("This conversation stopped before provider acceptance.");
  }
}

// Names the user message an action answers to. With lease message m1 and no steering it returns
// m1; once m2 and m3 have been accepted it returns m3. Both action callbacks take this value up
// front and compare it again before acting.
std::string Turn::latestAcceptedActionMessageId() const {
  return m_acceptedSteering.empty() ? m_lease.messageId : m_acceptedSteering.back().id;
}

// Pending input is tested first, so an agent that is both superseded and stopped is told about the
// new input. m_decisionInFlight makes a second action fail while a ticket decision is still being
// settled.
void Turn::ensureActionIsCurrent() const {
  if (hasPendingSteering()) {
    throw AgentStateError("New user input is pending; this action was superseded.");
  }
  if (m_cancelled || isEnded() || m_proposalDraftId || m_acceptedTicketId || m_decisionInFlight) {
    throw AgentStateError("This turn has stopped; the action was not accepted.");
  }
}

// ---- the provider thread ----

std::shared_ptr<FoundationMainChatTools> Turn::makeTools() {
  // The callbacks hold the turn weakly so that tools kept by the provider client do not prolong
  // its life. Each one locks it for the length of its own call, which keeps the turn alive across
  // the awaits inside.
  const std::weak_ptr<Turn> weak = weak_from_this();
  const auto gone = [] {
    return AgentStateError("This turn has stopped; the action was not accepted.");
  };
  FoundationMainChatToolsSetup setup{
      .foundation = m_setup.foundation,
      .conversations = m_setup.conversations,
      .organizationId = m_lease.organizationId,
      .projectId = m_lease.projectId,
      .lease = m_lease,
      .routeAction = [weak, gone](Value arguments) -> QCoro::Task<Value> {
        const auto self = weak.lock();
        if (!self) throw gone();
        co_return co_await self->routeAction(std::move(arguments));
      },
      .controlTicket = [weak, gone](Value arguments) -> QCoro::Task<Value> {
        const auto self = weak.lock();
        if (!self) throw gone();
        co_return co_await self->ticketControl(std::move(arguments));
      },
      .latestAcceptedActionMessageId = [weak]() -> std::optional<std::string> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->latestAcceptedActionMessageId();
      },
      .rejectedAction = [weak](Value call, std::exception_ptr refusal) -> QCoro::Task<void> {
        // A refusal that arrives after the turn is gone is dropped without an error, unlike the
        // two action callbacks above, which throw.
        const auto self = weak.lock();
        if (!self) co_return;
        co_await self->rejectedAction(std::move(call), std::move(refusal));
      }};
  return std::make_shared<FoundationMainChatTools>(std::move(setup));
}

QCoro::Task<Turn::ResolvedThread> Turn::resolveThread(std::string model,
                                                      std::string reasoningEffort,
                                                      std::string projectDirectory) {
  // Holds the turn alive while this coroutine is suspended, since a member coroutine keeps just a
  // raw this pointer.
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::shared_ptr<FoundationMainChatTools> tools = makeTools();
  const std::vector<AgentDynamicTool> offered = ConversationToolCatalog::offeredFor(m_lease);
  // Any one of these four conditions is enough for the read-only sandbox: a linked source
  // snapshot, a source readiness failure, a sketch turn or a targeted ticket. Full access is left
  // for a turn where none of them holds.
  const bool readOnly = m_preparation->linkedSourceSnapshot() ||
                        m_preparation->sourceReadinessFailure().has_value() || isSketchTurn() ||
                        m_lease.targetTicketId.has_value();
  const std::string sandbox = readOnly ? agent_sandbox::kReadOnly : agent_sandbox::kDangerFullAccess;
  const std::weak_ptr<Turn> weak = weak_from_this();
  const AgentToolHandler handler = [weak, tools](std::string name, std::optional<Value> arguments)
      -> QCoro::Task<AgentDynamicToolResult> {
    // A tool call that outlives the turn gets a failed result instead of an exception, so the
    // provider still receives an answer to its call.
    const auto turn = weak.lock();
    if (!turn) {
      co_return AgentDynamicToolResult{.success = false,
                                       .text = "This conversation turn has stopped."};
    }
    co_return co_await callConversationTool(turn, tools, std::move(name), std::move(arguments));
  };
  const std::string instructions = turnDeveloperInstructions(m_lease);
  const std::shared_ptr<AgentClient> client = m_setup.client;
  const std::optional<FoundationConversationThreadBinding>& stored = m_setup.storedBinding;

  // All conditions must match, or the stored thread is passed over. A binding saved for generation
  // 3 is not resumed by a lease of generation 4, nor is one from another backend, another
  // directory or another context version, and a blank thread id is treated as no thread.
  const bool resumable =
      stored && stored->conversationGeneration == m_lease.conversationGeneration &&
      stored->contextVersion == FoundationConversationThreadBinding::kContextVersion &&
      stored->provider == client->backend() && stored->repoPath == projectDirectory &&
      !text::trim(stored->threadId).empty();
  if (resumable) {
    const std::string threadId = stored->threadId;
    try {
      // Model, reasoning effort and service tier are not part of a resume; runMergedTurn sends
      // them with startTurn. The fallback sits after the try block because C++ does not allow
      // co_await inside a catch handler.
      co_await client->resumeThread(AgentThreadResume{.developerInstructions = instructions,
                                                      .tools = offered,
                                                      .toolHandler = handler,
                                                      .workingDirectory = projectDirectory,
                                                      .sandbox = sandbox,
                                                      .threadId = threadId});
      co_return ResolvedThread{.fresh = false, .threadId = threadId};
    } catch (...) {
      // The provider no longer has the thread: a new one starts below.
    }
  }
  const std::string threadId = co_await client->startThread(
      AgentThreadStart{.developerInstructions = instructions,
                       .tools = offered,
                       .model = model,
                       .toolHandler = handler,
                       .reasoningEffort = reasoningEffort,
                       .workingDirectory = projectDirectory,
                       .sandbox = sandbox,
                       .serviceTier = m_lease.serviceTier.value_or("default")});
  // Set for a new thread and left untouched on resume. completeBinding relies on this to choose
  // between the current version and the one in the stored binding.
  m_contextVersion = FoundationConversationThreadBinding::kContextVersion;
  if (m_setup.threadBinding) {
    // First of two binding reports for a new thread. It has no message ids or context sequence
    // because no input has been sent yet; runMergedTurn reports the complete binding once
    // startTurn has returned.
    m_setup.threadBinding(FoundationConversationThreadBinding{
        .provider = client->backend(),
        .threadId = threadId,
        .repoPath = projectDirectory,
        .contextVersion = FoundationConversationThreadBinding::kContextVersion,
        .conversationGeneration = m_lease.conversationGeneration});
  }
  // Naming is optional: if it fails, the thread is still returned and used.
  try {
    co_await client->setThreadName(std::string(kThreadName), threadId);
  } catch (...) {
  }
  co_return ResolvedThread{.fresh = true, .threadId = threadId};
}

FoundationConversationThreadBinding Turn::completeBinding(
    std::string threadId, std::string repoPath, std::string lastInputMessageId,
    std::vector<std::string> nativeInputMessageIds) const {
  return FoundationConversationThreadBinding{
      .provider = m_setup.client->backend(),
      .threadId = std::move(threadId),
      .repoPath = std::move(repoPath),
      .lastInputMessageId = std::move(lastInputMessageId),
      .contextVersion = m_contextVersion ? m_contextVersion
                        : m_setup.storedBinding ? m_setup.storedBinding->contextVersion
                                                : std::nullopt,
      .contextSequence = m_lease.messageConversationSequence,
      .conversationGeneration = m_lease.conversationGeneration,
      .nativeInputMessageIds = std::move(nativeInputMessageIds)};
}

// ---- the merged provider turn ----

QCoro::Task<std::optional<std::string>> Turn::runMergedTurn(
    FoundationPreparedConversationAssignment assignment) {
  const std::shared_ptr<Turn> self = shared_from_this();
  const ResolvedThread thread =
      co_await resolveThread(assignment.model, assignment.reasoningEffort,
                             assignment.projectDirectory);
  // Flags can change during each await, so they are checked again after it. A lost lease or a
  // release comes before cancellation and yields no answer, whereas a plain cancel here still
  // yields text to show.
  if (m_leaseLost || m_releaseRequested) co_return std::nullopt;
  if (m_cancelled) {
    co_return m_streamedText.empty() ? std::string("Stopped before responding.") : m_streamedText;
  }

  FoundationConversationContextLoader loader(m_setup.conversations, m_clock);
  // The loader is told whether the thread is fresh, since a thread that was just started holds
  // none of the earlier conversation.
  std::vector<RivuProjectConversationMessage> context =
      co_await loader.load(m_setup.storedBinding, thread.fresh, m_currentLease);
  if (m_leaseLost || m_releaseRequested || m_cancelled) co_return std::nullopt;

  // The loaded history goes into m_currentLease and m_lease stays as it was, so the prompt and
  // later publications must read m_currentLease to see it.
  m_currentLease =
      m_currentLease.copyWith(RivuProjectConversationTurnLeaseChanges{.history = std::move(context)});
  m_providerThreadId = thread.threadId;
  // Registered under the thread id before the turn starts, so the attribution is in place when the
  // first usage can arise. A blank id is skipped because it could not identify a thread.
  if (m_setup.usageAttributions && !text::trim(thread.threadId).empty()) {
    m_setup.usageAttributions->registerAttribution(
        UsageAttribution{.projectId = m_lease.projectId,
                         .ticketId = m_lease.targetTicketId,
                         .role = "manager",
                         .model = assignment.model,
                         .backend = m_setup.client->backend()},
        thread.threadId);
  }

  const std::weak_ptr<Turn> weak = weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_setup.conversations;
  m_history = FoundationAssistantHistory::create(
      [weak, conversations](std::vector<RivuAssistantMessage> batch) -> QCoro::Task<void> {
        std::optional<RivuHostLaunchIdentity> identity;
        RivuProjectConversationTurnLease lease;
        std::string provider;
        {
          // What the publication needs is copied out inside this scope, so the strong pointer is
          // released before the await and a slow gateway call does not keep the turn alive.
          // Reading m_currentLease here also means each batch uses the lease as it stands at
          // publication.
          const auto turn = weak.lock();
          if (!turn) co_return;
          identity = turn->m_setup.identity;
          lease = turn->m_currentLease;
          provider = turn->m_setup.client->backend();
        }
        // Must be read before the batch is moved into the call below. A batch with ids a1 and a2
        // is published under a1, an empty one under an empty id.
        const std::string executionId = batch.empty() ? std::string() : batch.front().id;
        co_await conversations->publishAssistantMessages(executionId, *identity, std::move(batch),
                                                         provider, std::move(lease), std::nullopt);
      },
      m_log);

  FoundationConversationTurnMonitor::Callbacks callbacks;
  // The monitor belongs to the turn, so a strong pointer in its callbacks would form an ownership
  // cycle and neither would be freed. Once the turn is gone, the two queries answer false and the
  // others do nothing.
  callbacks.publicationHeld = [weak] {
    const auto turn = weak.lock();
    return turn && turn->steeringPublicationHeld();
  };
  callbacks.activity = [weak](const std::string& activity) {
    const auto turn = weak.lock();
    // After a proposal or an accepted ticket, activity no longer reaches the runtime. Until then
    // each update is queued together with the text streamed so far.
    if (!turn || turn->m_proposalDraftId || turn->m_acceptedTicketId) return;
    turn->queueRuntime(activity, turn->m_streamedText);
  };
  callbacks.prose = [weak](const std::string& prose) {
    if (const auto turn = weak.lock()) turn->queueProse(prose);
  };
  callbacks.messages = [weak](const std::vector<RivuAssistantMessage>& messages) {
    const auto turn = weak.lock();
    // Messages that arrive while steering holds publication, or after a stop, a release or a
    // hand-off, are not passed to the history.
    if (!turn || turn->m_cancelled || turn->m_releaseRequested || turn->m_proposalDraftId ||
        turn->m_acceptedTicketId || turn->steeringPublicationHeld() || !turn->m_history) {
      return;
    }
    turn->m_history->accept(messages);
  };
  callbacks.thinking = [weak] {
    if (const auto turn = weak.lock()) turn->queueThinking();
  };
  callbacks.unappliedSteering = [weak] {
    const auto turn = weak.lock();
    return turn && turn->hasPendingSteering();
  };
  m_monitor =
      FoundationConversationTurnMonitor::create(m_setup.client, thread.threadId, callbacks);

  // Raised before the thread id is announced. A waiter woken by that id may ask for
  // providerTurnReadySignal at once, and without the flag it could be told the turn is ready while
  // startTurn is still pending.
  m_startingProviderTurn = true;
  if (!m_threadReady) m_threadReady.emplace();
  m_threadReady->tryComplete(thread.threadId);
  // The monitor is started before the provider turn so that it is already running when the first
  // events of that turn arrive.
  const Future<FoundationAgentTurnResult> outcome = m_monitor->start();

  const std::string prompt =
      FoundationConversationPrompt::mergedTurn(m_currentLease, thread.fresh, m_setup.storageHost) +
      m_preparation->sourceReadinessInstructions();
  const std::vector<std::string> images = FoundationConversationPrompt::imageSources(
      m_currentLease.messageBody, m_currentLease.attachments,
      m_currentLease.attachmentPaths.value_or(std::map<std::string, std::string>{}),
      AgentImageSourcePolicy::fromEnvironment());
  co_await m_setup.client->startTurn(AgentTurnStart{
      .assertAuthority =
          [weak] {
            // Passed as a callback so that the client can check at its own point of acceptance. A
            // stop that comes after this call begins can then still prevent the turn, by way of
            // the exception.
            const auto turn = weak.lock();
            if (!turn) {
              throw AgentStateError("This conversation stopped before provider acceptance.");
            }
            turn->assertProviderTurnAuthority();
          },
      .images = images,
      .model = assignment.model,
      .prompt = prompt,
      .reasoningEffort = assignment.reasoningEffort,
      .threadId = thread.threadId,
      .beforeNativeTurnStarted = {},
      .developerInstructions = turnDeveloperInstructions(m_lease),
      .serviceTier = m_lease.serviceTier.value_or("default")});

  // Reported after startTurn has returned: if it throws, the lease message is not recorded as
  // input that the thread has received.
  if (m_setup.threadBinding) {
    m_setup.threadBinding(completeBinding(thread.threadId, assignment.projectDirectory,
                                          m_lease.messageId, {m_lease.messageId}));
  }
  // Cleared before the signal completes, so code resumed by the signal finds the start already
  // finished.
  m_startingProviderTurn = false;
  if (!m_providerTurnReady) m_providerTurnReady.emplace();
  m_providerTurnReady->tryComplete();

  // Whichever comes first: the provider's answer, a stop, or a hand-off.
  Completer<std::optional<FoundationAgentTurnResult>> first;
  // The copies of first share one state and each handler uses a try variant, so the earliest
  // result wins and later ones are ignored. The stop and proposal handlers below complete it with
  // an empty value.
  outcome.whenDone([outcome, first] {
    if (outcome.hasError()) {
      first.tryCompleteError(outcome.error());
    } else {
      first.tryComplete(std::optional(outcome.result()));
    }
  });
  m_stopRequested.future().whenDone([first] { first.tryComplete(std::nullopt); });
  proposalAcceptedSignal().whenDone([first] { first.tryComplete(std::nullopt); });
  // There are two layers of optional here. untilLeaseLost adds the outer one, and the inner one is
  // empty when a stop or a proposal came first, so both are tested before the result is read.
  const std::optional<std::optional<FoundationAgentTurnResult>> settled =
      co_await untilLeaseLost(first.future());

  // The flags decide the outcome, not the winner of the race. If the provider answered but the
  // turn was cancelled as well, the cancel branch returns the streamed text. A hand-off returns an
  // empty string, which differs from the missing value returned for a lost lease or a release.
  if (m_leaseLost || m_releaseRequested) co_return std::nullopt;
  if (m_proposalDraftId || m_acceptedTicketId) co_return std::string();
  if (m_cancelled) {
    const std::string streamed = text::trim(m_streamedText);
    co_return streamed.empty() ? std::string("Response cancelled.") : streamed;
  }
  if (settled && *settled) {
    const FoundationAgentTurnResult& result = **settled;
    if (result.succeeded()) {
      std::string answer = text::trim(result.text);
      // Text that is blank after trimming counts as a failure even though the provider reported
      // success.
      if (answer.empty()) throw AgentStateError("The project conversation returned no response.");
      co_return answer;
    }
    throw AgentStateError(result.error.value_or("The project conversation returned no response."));
  }
  co_return std::nullopt;
}

// ---- the action callbacks ----

QCoro::Task<Value> Turn::appendAction(std::function<QCoro::Task<Value>()> step) {
  const Future<Value> previous =
      m_actionChain ? *m_actionChain : Future<Value>::ready(Value(nullptr));
  // The lambda captures nothing and takes its inputs by value. Parameters are copied into the
  // coroutine frame, while captures would live in the temporary lambda, which is gone before the
  // coroutine resumes.
  const Future<Value> next = toFuture(
      [](Future<Value> before, std::function<QCoro::Task<Value>()> run) -> QCoro::Task<Value> {
        try {
          co_await before;
        } catch (...) {
          // One failed action never blocks the next.
        }
        co_return co_await run();
      }(previous, std::move(step)));
  // The chain keeps running past a failed step; its own caller still sees the failure.
  m_actionChain = toFuture([](Future<Value> pending) -> QCoro::Task<Value> {
    try {
      co_return co_await pending;
    } catch (...) {
      co_return Value(nullptr);
    }
  }(next));
  co_return co_await next;
}

QCoro::Task<Value> Turn::routeAction(Value arguments) {
  const std::shared_ptr<Turn> self = shared_from_this();
  ensureActionIsCurrent();
  const std::optional<RivuSourceReadinessException>& readiness = sourceReadinessFailure();
  const std::optional<std::string> disposition =
      FoundationConversationRouteDecision::normalized(
          arguments.contains("disposition") ? &arguments.at("disposition") : nullptr);
  // Without ready sources, just plain conversation gets through. A missing disposition is refused
  // too, and so is conversationOnly with a ticketTitle, because that carries a ticket proposal.
  if (readiness &&
      (disposition != "conversationOnly" || actionArgumentGiven(arguments, "ticketTitle") ||
       actionArgumentGiven(arguments, "ticketDescription"))) {
    m_readinessFailureTriggered = true;
    throw *readiness;
  }
  // Taken before any wait, so the queued step can tell whether newer user input was accepted in
  // the meantime.
  const std::string source = latestAcceptedActionMessageId();
  const auto field = [&arguments](std::string_view key) -> const Value* {
    const auto found = arguments.find(std::string(key));
    return found == arguments.end() ? nullptr : &*found;
  };
  // A directChange counts as new work when the lease has no target ticket; with a target ticket it
  // applies to existing work and needs no title or description.
  const bool newWork = disposition == "createTicket" ||
                       (!m_lease.targetTicketId && disposition == "directChange");
  if (newWork && (!FoundationConversationRouteDecision::normalized(field("ticketTitle")) ||
                  !FoundationConversationRouteDecision::normalized(field("ticketDescription")))) {
    throw AgentStateError(
        "New work requires a pending proposal with a title and description; the user accepts it "
        "before it can run.");
  }
  Value copy = arguments;
  // New work is not run directly. A createTicket call with title and description is passed on as
  // conversationOnly with those fields kept, which leaves it as a proposal for the user to accept.
  if (newWork) copy["disposition"] = "conversationOnly";
  // Steering or merging without a usable ticketId falls back to the ticket of the lease; an id
  // given by the agent is kept.
  if (m_lease.targetTicketId && (disposition == "ticketSteering" || disposition == "ticketMerge") &&
      !FoundationConversationRouteDecision::normalized(field("ticketId"))) {
    copy["ticketId"] = *m_lease.targetTicketId;
  }
  // Tests the original disposition, not the one in copy, so new work that was just rewritten to
  // conversationOnly still gets its instruction. The user's own message text replaces any
  // instruction the agent supplied.
  if (disposition == "createTicket" || disposition == "directChange" ||
      disposition == "ticketSteering") {
    copy["instruction"] =
        FoundationConversationPrompt::messageText(m_lease.attachments, m_lease.messageBody);
  }
  if (actionArgumentGiven(arguments, "ticketTitle") ||
      actionArgumentGiven(arguments, "ticketDescription")) {
    // An absent or null tier falls back to the work tier of the lease.
    const Value* given = field("ticketWorkTier");
    const Value leaseTier(m_lease.workTier);
    copy["ticketWorkTier"] = FoundationConversationRouteDecision::resolvedTicketWorkTier(
        given && !given->is_null() ? given : &leaseTier);
  }
  const FoundationConversationRouteDecision decision =
      FoundationConversationRouteDecision::fromMergedJson(toJson(copy));
  const bool holds = decision.createsPlannedTicket() ||
                     decision.disposition == RivuProjectConversationTurnDisposition::directChange ||
                     decision.disposition ==
                         RivuProjectConversationTurnDisposition::ticketSteering ||
                     decision.disposition == RivuProjectConversationTurnDisposition::ticketMerge;
  if (holds) {
    // Raised before the first wait, so that other actions arriving during the steering wait are
    // refused by ensureActionIsCurrent.
    m_decisionInFlight = true;
    co_await waitForSteering();
  }
  const std::weak_ptr<Turn> weak = weak_from_this();
  std::exception_ptr failure;
  try {
    co_await appendAction([weak, source, decision]() -> QCoro::Task<Value> {
      const auto turn = weak.lock();
      if (!turn) throw AgentStateError("This turn has stopped; the action was not accepted.");
      // Repeats the check after queueing: if the action was taken for m1 and m2 has been accepted
      // since, it is rejected. ensureActionIsCurrent cannot be used here, because it would trip
      // over the m_decisionInFlight flag that this very action has set.
      if (turn->hasPendingSteering() || turn->latestAcceptedActionMessageId() != source) {
        throw AgentStateError("New user input superseded this ticket action.");
      }
      co_await turn->trackedDecision(decision);
      co_return Value(nullptr);
    });
  } catch (...) {
    // The exception is kept so that the flag below is cleared on success and on failure alike
    // before the caller sees the error.
    failure = std::current_exception();
  }
  if (holds) m_decisionInFlight = false;
  if (failure) std::rethrow_exception(failure);

  // The recorded route takes precedence over what the agent asked for, so the answer reports what
  // was settled. The ticket id is looked up in the same spirit: accepted ticket, then route, then
  // the request.
  const RivuProjectConversationTurnDisposition answered =
      m_route ? m_route->disposition : decision.disposition;
  std::optional<std::string> ticketId = m_acceptedTicketId;
  if (!ticketId && m_route) ticketId = m_route->ticketId;
  if (!ticketId) ticketId = decision.ticketId;
  Value answer = Value::object();
  answer["accepted"] = true;
  answer["messageId"] = m_lease.messageId;
  answer["disposition"] = std::string(enumName(answered));
  answer["ticketId"] = ticketId ? Value(*ticketId) : Value(nullptr);
  answer["proposalDraftId"] = m_proposalDraftId ? Value(*m_proposalDraftId) : Value(nullptr);
  co_return answer;
}

// Repeating the same arguments for the same user message gives the same key, so the repeat can be
// recognised. A different message or a changed argument gives another key.
std::string Turn::ticketControlIdempotencyKey(const std::string& messageId,
                                              const Value& arguments) {
  Value keyed = Value::object();
  keyed["messageId"] = messageId;
  for (const auto& [key, value] : arguments.items()) keyed[key] = value;
  return "ticket-control:" + sha256Hex(toJson(keyed));
}

// Derived from the call content alone, so an identical rejected call maps to the same id.
std::string Turn::rejectedActionId(const Value& call) {
  return "rejected_" + sha256Hex(toJson(call));
}

QCoro::Task<Value> Turn::ticketControl(Value arguments) {
  const std::shared_ptr<Turn> self = shared_from_this();
  ensureActionIsCurrent();
  const std::optional<std::string> action = FoundationConversationRouteDecision::normalized(
      arguments.contains("action") ? &arguments.at("action") : nullptr);
  // These three actions are refused when the sources are not ready; other actions go on to the
  // queue.
  if (const auto& readiness = sourceReadinessFailure();
      readiness && (action == "start" || action == "resume" || action == "queue")) {
    m_readinessFailureTriggered = true;
    throw *readiness;
  }
  const std::string source = latestAcceptedActionMessageId();
  const std::weak_ptr<Turn> weak = weak_from_this();
  co_return co_await appendAction([weak, source, arguments]() -> QCoro::Task<Value> {
    std::shared_ptr<Turn> turn = weak.lock();
    if (!turn) throw AgentStateError("This turn has stopped; the action was not accepted.");
    // Waits inside the queued step, so later actions wait behind it as well. An empty result means
    // no authoritative lease was obtained, and the action ends here.
    const std::optional<RivuProjectConversationTurnLease> authoritative =
        co_await turn->untilLeaseLost(turn->m_authoritativeLease.future());
    if (!authoritative) throw AgentStateError("This turn has stopped; the action was not accepted.");
    // Steering is awaited before the checks because it can change the latest accepted message. The
    // full state check is repeated as well, since the turn may have stopped during either wait.
    co_await turn->waitForSteering();
    turn->ensureActionIsCurrent();
    if (turn->latestAcceptedActionMessageId() != source) {
      throw AgentStateError("New user input superseded this ticket action.");
    }
    // A missing key, null or a number is rejected with the name of the key; an empty string passes
    // this check.
    const auto requiredText = [&arguments](std::string_view key) {
      const auto found = arguments.find(std::string(key));
      if (found == arguments.end() || !found->is_string()) {
        throw AgentStateError(std::string(key) + " is required.");
      }
      return found->get<std::string>();
    };
    const auto directive = arguments.find("directive_message_id");
    // Without a string directive id, the request points at the message that was current when the
    // action was taken. The idempotency key uses that message and the raw arguments, so this
    // fallback does not alter it.
    RivuConversationTicketControlRequest request{
        .action = requiredText("action"),
        .directiveMessageId = directive != arguments.end() && directive->is_string()
                                  ? directive->get<std::string>()
                                  : source,
        .directiveQuote = requiredText("directive_quote"),
        .idempotencyKey = ticketControlIdempotencyKey(source, arguments),
        .ticket = requiredText("ticket")};
    const std::shared_ptr<const RivuProjectConversationGateway> conversations =
        turn->m_setup.conversations;
    co_return co_await conversations->controlTicket(turn->m_setup.identity,
                                                    turn->m_currentLease, std::move(request));
  });
}

QCoro::Task<void> Turn::rejectedAction(Value call, std::exception_ptr refusal) {
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_setup.conversations;
  // Goes neither through the action chain nor through the state checks, so a refusal caused by a
  // stopped or superseded turn can still be recorded.
  co_await conversations->recordActionOutcome(
      m_setup.identity, m_currentLease,
      RivuConversationActionOutcome{
          .actionId = rejectedActionId(call),
          .detail = FoundationMainChatTools::rejectedActionDetail(call, refusal),
          .outcome = "rejected"});
}

}  // namespace trevix
