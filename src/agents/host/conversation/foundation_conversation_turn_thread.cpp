// The source and provider thread of a conversation turn and its one merged provider turn: thread
// resolution, context loading, the turn's start and its readiness signals.

#include "agents/host/conversation/foundation_conversation_turn_thread.h"

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "agents/host/conversation/foundation_conversation_context_loader.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/turns/call_conversation_tool.h"
#include "agents/turns/conversation_tool_catalog.h"
#include "agents/turns/foundation_agent_turn_result.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"

#include <utility>

namespace trevix {

namespace {

using Turn = FoundationActiveConversationTurn;

// Used for the thread's start or resumption and again for the turn's start, so both carry the same
// instructions for the same lease.
std::string turnDeveloperInstructions(const RivuProjectConversationTurnLease& lease) {
  return FoundationConversationPrompt::developerInstructions(
      RivuSketchConversationIdentity::isGallery(lease.conversationId),
      lease.targetSketchId.has_value());
}

}  // namespace

FoundationConversationTurnThread::FoundationConversationTurnThread(
    Turn& turn, std::shared_ptr<FoundationTurnSourcePreparation> preparation)
    : m_turn(turn), m_preparation(std::move(preparation)) {}

// The first call starts the preparation and later calls share its future, a failure included.
// performSteer relies on this to read the assignment again without preparing twice. The coroutine
// lambda takes the preparation as a parameter, so its frame keeps it alive after the lambda is
// gone.
Future<FoundationPreparedConversationAssignment> FoundationConversationTurnThread::prepareTurn() {
  if (!m_prepared) {
    m_prepared = toFuture([](std::shared_ptr<FoundationTurnSourcePreparation> preparation)
                              -> QCoro::Task<FoundationPreparedConversationAssignment> {
      co_return co_await preparation->prepareTurnInternal();
    }(m_preparation));
  }
  return *m_prepared;
}

const std::optional<RivuSourceReadinessException>&
FoundationConversationTurnThread::sourceReadinessFailure() const {
  return m_preparation->sourceReadinessFailure();
}

// Created on demand because either side can come first: a steer that waits for the thread, or
// runMergedTurn, which completes it. Both then share one completer.
Future<std::string> FoundationConversationTurnThread::threadReadySignal() {
  if (!m_threadReady) m_threadReady.emplace();
  return m_threadReady->future();
}

Future<void> FoundationConversationTurnThread::providerTurnReadySignal() {
  if (!m_providerTurnReady) m_providerTurnReady.emplace();
  // A turn id already seen in the monitor's stream also counts as ready, but not while startTurn
  // is still pending: the id can show up there before the call has returned, and a steer must not
  // overtake it.
  if (!m_startingProviderTurn && m_turn.m_monitor &&
      m_turn.m_monitor->conversationStream().turnId().has_value()) {
    m_providerTurnReady->tryComplete();
  }
  return m_providerTurnReady->future();
}

// Resumes the stored thread when its binding still fits and otherwise starts a new one. The
// `fresh` flag tells runMergedTurn which of the two happened, and both the context load and the
// prompt depend on it.
QCoro::Task<FoundationConversationTurnThread::ResolvedThread>
FoundationConversationTurnThread::resolveThread(std::string model, std::string reasoningEffort,
                                                std::string projectDirectory) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const std::shared_ptr<FoundationMainChatTools> tools = m_turn.m_actions.makeTools();
  const std::vector<AgentDynamicTool> offered = ConversationToolCatalog::offeredFor(m_turn.m_lease);
  // Any one of these makes the sandbox read-only: a linked source snapshot, a source that is not
  // ready, a sketch turn or a target ticket. Only a turn with none of them gets full access.
  const bool readOnly = m_preparation->linkedSourceSnapshot() ||
                        m_preparation->sourceReadinessFailure().has_value() ||
                        m_turn.isSketchTurn() || m_turn.m_lease.targetTicketId.has_value();
  const std::string sandbox =
      readOnly ? agent_sandbox::kReadOnly : agent_sandbox::kDangerFullAccess;
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  // The client may keep the handler longer than the turn lives, so it holds the turn weakly. A
  // tool call that comes too late gets an unsuccessful result with a text instead of an exception.
  const AgentToolHandler handler =
      [weak, tools](std::string name,
                    std::optional<Value> arguments) -> QCoro::Task<AgentDynamicToolResult> {
    // The call holds the turn until it ends, as a task its caller awaits.
    if (const auto turn = weak.lock()) {
      return callConversationTool(turn, tools, std::move(name), std::move(arguments));
    }
    return []() -> QCoro::Task<AgentDynamicToolResult> {
      co_return AgentDynamicToolResult{.success = false,
                                       .text = "This conversation turn has stopped."};
    }();
  };
  const std::string instructions = turnDeveloperInstructions(m_turn.m_lease);
  const std::shared_ptr<AgentClient> client = m_turn.m_setup.client;
  const std::optional<FoundationConversationThreadBinding>& stored = m_turn.m_setup.storedBinding;

  // Every part of the binding has to match. A thread from another conversation generation, context
  // version, provider or directory is not resumed, nor is one with a blank id; for instance, a
  // changed project directory alone leads to a new thread.
  const bool resumable =
      stored && stored->conversationGeneration == m_turn.m_lease.conversationGeneration &&
      stored->contextVersion == FoundationConversationThreadBinding::kContextVersion &&
      stored->provider == client->backend() && stored->repoPath == projectDirectory &&
      !text::trim(stored->threadId).empty();
  if (resumable) {
    const std::string threadId = stored->threadId;
    try {
      // No model, effort or service tier is given here; startProviderTurn passes them with the
      // turn itself.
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
  // Not caught, unlike the resumption: without a thread the run cannot go on, so the failure ends
  // it.
  const std::string threadId = co_await client->startThread(
      AgentThreadStart{.developerInstructions = instructions,
                       .tools = offered,
                       .model = model,
                       .toolHandler = handler,
                       .reasoningEffort = reasoningEffort,
                       .workingDirectory = projectDirectory,
                       .sandbox = sandbox,
                       .serviceTier = m_turn.m_lease.serviceTier.value_or("default")});
  // Set only for a new thread. completeBinding falls back to the stored binding's value for a
  // resumed one.
  m_contextVersion = FoundationConversationThreadBinding::kContextVersion;
  // Binds the new thread before any input has reached it, so it stays known even if the turn's
  // start fails. The input ids are added by completeBinding once the provider has taken the
  // message.
  if (m_turn.m_setup.threadBinding) {
    m_turn.m_setup.threadBinding(FoundationConversationThreadBinding{
        .provider = client->backend(),
        .threadId = threadId,
        .repoPath = projectDirectory,
        .contextVersion = FoundationConversationThreadBinding::kContextVersion,
        .conversationGeneration = m_turn.m_lease.conversationGeneration});
  }
  // The name is not needed to run the turn, so a failure to set it is ignored.
  try {
    co_await client->setThreadName(std::string(kThreadName), threadId);
  } catch (...) {
  }
  co_return ResolvedThread{.fresh = true, .threadId = threadId};
}

// Used after the turn's start and after each accepted steer. A steer moves lastInputMessageId and
// extends the native ids, while the context sequence stays that of the turn's own message.
FoundationConversationThreadBinding FoundationConversationTurnThread::completeBinding(
    std::string threadId, std::string repoPath, std::string lastInputMessageId,
    std::vector<std::string> nativeInputMessageIds) const {
  return FoundationConversationThreadBinding{
      .provider = m_turn.m_setup.client->backend(),
      .threadId = std::move(threadId),
      .repoPath = std::move(repoPath),
      .lastInputMessageId = std::move(lastInputMessageId),
      .contextVersion = m_contextVersion ? m_contextVersion
                        : m_turn.m_setup.storedBinding
                            ? m_turn.m_setup.storedBinding->contextVersion
                            : std::nullopt,
      .contextSequence = m_turn.m_lease.messageConversationSequence,
      .conversationGeneration = m_turn.m_lease.conversationGeneration,
      .nativeInputMessageIds = std::move(nativeInputMessageIds)};
}

// Runs the turn from thread to answer. None means there is no reply to give, for instance after a
// lost lease or a release; a string is the reply, and an empty one stands for a hand-off. A
// provider failure comes out as an exception.
QCoro::Task<std::optional<std::string>> FoundationConversationTurnThread::runMergedTurn(
    FoundationPreparedConversationAssignment assignment) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const ResolvedThread thread = co_await resolveThread(assignment.model, assignment.reasoningEffort,
                                                       assignment.projectDirectory);
  // A lost lease or a release is tested before a cancellation, because it must yield no reply even
  // if the turn was cancelled as well.
  if (m_turn.m_end.leaseLost() || m_turn.m_releaseRequested) co_return std::nullopt;
  if (m_turn.m_cancelled) {
    const std::string& streamed = m_turn.m_output.streamedText();
    co_return streamed.empty() ? std::string("Stopped before responding.") : streamed;
  }

  FoundationConversationContextLoader loader(m_turn.m_setup.conversations, m_turn.m_clock);
  std::vector<RivuProjectConversationMessage> context =
      co_await loader.load(m_turn.m_setup.storedBinding, thread.fresh, m_turn.m_currentLease);
  // The load suspends, so the state is tested again. Ending here means the provider has not been
  // given the message.
  if (m_turn.m_end.leaseLost() || m_turn.m_releaseRequested || m_turn.m_cancelled) {
    co_return std::nullopt;
  }

  // Only m_currentLease receives the loaded history, and the prompt is built from it. m_lease
  // stays as the turn began and remains the reference for steering.
  m_turn.m_currentLease = m_turn.m_currentLease.copyWith(
      RivuProjectConversationTurnLeaseChanges{.history = std::move(context)});
  m_turn.m_providerThreadId = thread.threadId;
  const FoundationActiveConversationTurnSetup& setup = m_turn.m_setup;
  // Registered before the provider's turn starts, so usage reported for this thread can be
  // assigned from the beginning.
  if (setup.usageAttributions && !text::trim(thread.threadId).empty()) {
    setup.usageAttributions->registerAttribution(
        UsageAttribution{.projectId = m_turn.m_lease.projectId,
                         .ticketId = m_turn.m_lease.targetTicketId,
                         .role = "manager",
                         .model = assignment.model,
                         .backend = setup.client->backend()},
        thread.threadId);
  }
  watchThread(thread.threadId);

  // Raised before the monitor starts, so a turn id in its stream does not open the turn to steers
  // early. If startProviderTurn throws, the flag stays set and the ready signal open; steers
  // waiting for it are then released by the run's end.
  m_startingProviderTurn = true;
  if (!m_threadReady) m_threadReady.emplace();
  m_threadReady->tryComplete(thread.threadId);
  // The monitor starts before the provider's turn so that it is already listening when the first
  // events arrive. Its outcome is awaited only after the start has returned.
  const Future<FoundationAgentTurnResult> outcome = m_turn.m_monitor->start();
  co_await startProviderTurn(assignment, thread);
  m_startingProviderTurn = false;
  if (!m_providerTurnReady) m_providerTurnReady.emplace();
  m_providerTurnReady->tryComplete();
  co_return co_await providerAnswer(outcome);
}

// Creates the history and the monitor for the thread. Their callbacks outlive single calls and
// hold the turn weakly: the turn owns both objects, and a strong reference would form a cycle that
// keeps it alive.
void FoundationConversationTurnThread::watchThread(const std::string& threadId) {
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_turn.m_setup.conversations;
  m_turn.m_output.setHistory(FoundationAssistantHistory::create(
      [weak, conversations](std::vector<RivuAssistantMessage> batch) -> QCoro::Task<void> {
        std::optional<RivuHostLaunchIdentity> identity;
        RivuProjectConversationTurnLease lease;
        std::string provider;
        {
          // Everything the publication needs is copied in this block, and the strong reference
          // ends with it, so a slow backend call does not prolong the turn. If the turn is already
          // gone, the batch is dropped.
          const auto turn = weak.lock();
          if (!turn) co_return;
          identity = turn->m_setup.identity;
          lease = turn->m_currentLease;
          provider = turn->m_setup.client->backend();
        }
        // Taken before the batch is moved into the call: the id of its first message, or an empty
        // string for an empty batch.
        const std::string executionId = batch.empty() ? std::string() : batch.front().id;
        co_await conversations->publishAssistantMessages(executionId, *identity, std::move(batch),
                                                         provider, std::move(lease), std::nullopt);
      },
      m_turn.m_log));

  FoundationConversationTurnMonitor::Callbacks callbacks;
  callbacks.publicationHeld = [weak] {
    const auto turn = weak.lock();
    return turn && turn->m_steering.steeringPublicationHeld();
  };
  callbacks.activity = [weak](const std::string& activity) {
    const auto turn = weak.lock();
    // After a hand-off to a draft or ticket, a late activity from the provider must not replace
    // what the turn shows.
    if (!turn || turn->m_proposalDraftId || turn->m_acceptedTicketId) return;
    turn->m_output.queueRuntime(activity, turn->m_output.streamedText());
  };
  callbacks.prose = [weak](const std::string& prose) {
    if (const auto turn = weak.lock()) turn->m_output.queueProse(prose);
  };
  callbacks.messages = [weak](const std::vector<RivuAssistantMessage>& messages) {
    const auto turn = weak.lock();
    // Lists that arrive while a steer is reserved are dropped, not queued. Nothing is lost by
    // that, because releaseSteeringInput passes the complete list on when the last reservation
    // ends.
    if (!turn || turn->m_cancelled || turn->m_releaseRequested || turn->m_proposalDraftId ||
        turn->m_acceptedTicketId || turn->m_steering.steeringPublicationHeld() ||
        !turn->m_output.history()) {
      return;
    }
    turn->m_output.history()->accept(messages);
  };
  callbacks.thinking = [weak] {
    if (const auto turn = weak.lock()) turn->m_output.queueThinking();
  };
  callbacks.unappliedSteering = [weak] {
    const auto turn = weak.lock();
    return turn && turn->hasPendingSteering();
  };
  m_turn.m_monitor =
      FoundationConversationTurnMonitor::create(m_turn.m_setup.client, threadId, callbacks);
}

QCoro::Task<void> FoundationConversationTurnThread::startProviderTurn(
    FoundationPreparedConversationAssignment assignment, ResolvedThread thread) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const RivuProjectConversationTurnLease& lease = m_turn.m_lease;
  const RivuProjectConversationTurnLease& current = m_turn.m_currentLease;
  // Built from the current lease, which carries the loaded history; `fresh` tells the prompt
  // whether the thread is new. Instructions about the source's readiness follow at the end.
  const std::string prompt =
      FoundationConversationPrompt::mergedTurn(current, thread.fresh, m_turn.m_setup.storageHost) +
      m_preparation->sourceReadinessInstructions();
  const std::vector<std::string> images = FoundationConversationPrompt::imageSources(
      current.messageBody, current.attachments,
      current.attachmentPaths.value_or(std::map<std::string, std::string>{}),
      AgentImageSourcePolicy::fromEnvironment());
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  co_await m_turn.m_setup.client->startTurn(AgentTurnStart{
      .assertAuthority =
          [weak] {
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
      .developerInstructions = turnDeveloperInstructions(lease),
      .serviceTier = lease.serviceTier.value_or("default")});

  // Written only after startTurn returned, so a message whose start failed is not bound as native
  // input. The list begins with the turn's own message, and performSteer extends it.
  if (m_turn.m_setup.threadBinding) {
    m_turn.m_setup.threadBinding(completeBinding(thread.threadId, assignment.projectDirectory,
                                                 lease.messageId, {lease.messageId}));
  }
}

QCoro::Task<std::optional<std::string>> FoundationConversationTurnThread::providerAnswer(
    Future<FoundationAgentTurnResult> outcome) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  // Whichever comes first: the provider's answer, a stop, or a hand-off.
  Completer<std::optional<FoundationAgentTurnResult>> first;
  // A provider failure enters the race as an error and is rethrown by the wait below, unless a
  // stop or a hand-off settled it first.
  outcome.whenDone([outcome, first] {
    if (outcome.hasError()) {
      first.tryCompleteError(outcome.error());
    } else {
      first.tryComplete(std::optional(outcome.result()));
    }
  });
  m_turn.m_stopRequested.future().whenDone([first] { first.tryComplete(std::nullopt); });
  m_turn.m_actions.proposalAcceptedSignal().whenDone([first] { first.tryComplete(std::nullopt); });
  // The outer optional is empty when the lease was lost, the inner one when a stop or hand-off won
  // the race. Only a result with both set holds the provider's answer.
  const std::optional<std::optional<FoundationAgentTurnResult>> settled =
      co_await m_turn.untilLeaseLost(first.future());

  // The turn's state is tested before the result, so an answer that arrives together with a stop
  // does not win over it. A release or lost lease comes first, then a hand-off, then a
  // cancellation.
  if (m_turn.m_end.leaseLost() || m_turn.m_releaseRequested) co_return std::nullopt;
  // A hand-off returns an empty string, which callers can tell from none.
  if (m_turn.m_proposalDraftId || m_turn.m_acceptedTicketId) co_return std::string();
  if (m_turn.m_cancelled) {
    const std::string streamed = text::trim(m_turn.m_output.streamedText());
    co_return streamed.empty() ? std::string("Response cancelled.") : streamed;
  }
  if (settled && *settled) {
    const FoundationAgentTurnResult& result = **settled;
    if (result.succeeded()) {
      std::string answer = text::trim(result.text);
      // A successful turn with blank text counts as a failure, so an empty reply is not mistaken
      // for the hand-off's empty string.
      if (answer.empty()) throw AgentStateError("The project conversation returned no response.");
      co_return answer;
    }
    throw AgentStateError(result.error.value_or("The project conversation returned no response."));
  }
  co_return std::nullopt;
}

}  // namespace trevix
