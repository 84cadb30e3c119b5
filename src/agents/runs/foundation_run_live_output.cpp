/*
 * Gathers a run's assistant messages and shows them, with an activity, as the live turn of its
 * ticket. A state and a fragment are queued on the runtime, whose callbacks build the turn from
 * the executor's current lease and pass it to the local store and the conversation gateway. The
 * messages come from the progress, seeded from the run's checkpoints and kept in the executor's
 * worker state, combined with those of the turn monitor. Runtime and progress are built on first
 * use, and each depends on services that may be absent.
 */
#include "agents/runs/foundation_run_live_output.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_agent_turn_monitor.h"
#include "agents/runs/foundation_local_ticket_live_turns.h"
#include "agents/runs/foundation_run_fragment.h"
#include "agents/runs/foundation_ticket_progress.h"
#include "agents/runs/foundation_ticket_runtime.h"
#include "agents/runtimes/agent_client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

// The live turn the ticket's conversation shows for the run, under its current lease.
RivuProjectConversationLiveTurn ticketLiveTurn(FoundationActiveRunExecutor& executor,
                                               std::string activity,
                                               std::optional<std::string> fragment,
                                               std::int64_t sequence) {
  const RivuRunLease& lease = executor.state().claim.lease;
  const FoundationRunServices& services = executor.services();
  RivuProjectConversationLiveTurn turn;
  turn.organizationId = lease.organizationId;
  turn.projectId = lease.projectId;
  // The conversation is derived from the ticket, so ticket "t7" gives "ticket-t7", and the run's
  // id serves as the message id: successive updates of one run address the same message.
  turn.conversationId = "ticket-" + lease.ticketId;
  turn.messageId = lease.runId;
  turn.activity = std::move(activity);
  turn.updatedAt = services.clock->now();
  turn.hostId = executor.identity().hostId();
  if (services.client) turn.provider = services.client->backend();
  turn.fragment = std::move(fragment);
  // Calls back into the live output, which may build the progress at this point.
  turn.assistantMessages = executor.liveOutput().ticketAssistantMessages();
  // Run "r1" under fence 4 gives "r1:4". A later lease with another fence therefore appears as a
  // different execution of the same run.
  turn.executionId = lease.runId + ":" + std::to_string(lease.fence);
  turn.sequence = sequence;
  turn.streamKind = "source";
  return turn;
}

}  // namespace

FoundationRunLiveOutput::FoundationRunLiveOutput(FoundationActiveRunExecutor& executor)
    : m_executor(executor) {}

FoundationRunLiveOutput::~FoundationRunLiveOutput() = default;

std::shared_ptr<FoundationTicketRuntime> FoundationRunLiveOutput::ticketRuntime() {
  if (m_runtime) return m_runtime;
  // The executor owns this object, which owns the runtime; a shared pointer in the callbacks would
  // close a cycle and keep all three alive. The executor must itself be held by a shared_ptr, or
  // this pointer is empty.
  const std::weak_ptr<FoundationActiveRunExecutor> weak = m_executor.weak_from_this();
  const FoundationRunServices& services = m_executor.services();
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      services.conversationGateway;
  FoundationTicketRuntime::Setup setup{
      .clock = services.clock,
      .log = services.log,
      .runId = m_executor.state().context.run.id,
      .value =
          [weak](std::string activity, std::optional<std::string> fragment, std::int64_t sequence) {
            const auto self = weak.lock();
            // With the executor gone there is no lease to describe, so the turn stays empty.
            if (!self) return RivuProjectConversationLiveTurn{};
            return ticketLiveTurn(*self, std::move(activity), std::move(fragment), sequence);
          },
      .send = nullptr,
      .clear = nullptr,
      .publishLocally = nullptr};
  // The local and the backend outputs are independent: each callback stays null when its service
  // is absent.
  if (const std::shared_ptr<FoundationLocalTicketLiveTurns> local = services.localLiveTurns) {
    setup.publishLocally = [local](RivuProjectConversationLiveTurn turn) {
      local->publish(std::move(turn));
    };
  }
  if (conversations) {
    setup.send = [weak, conversations](RivuProjectConversationLiveTurn turn) -> QCoro::Task<void> {
      std::optional<RivuHostLaunchIdentity> identity;
      RivuRunLease lease;
      std::optional<Instant> created;
      {
        // What the request needs is copied out and the strong pointer dropped at the end of this
        // block, so a slow request does not prolong the executor's life.
        const auto self = weak.lock();
        if (!self) co_return;
        identity = self->identity();
        lease = self->state().claim.lease;
        // The creation time becomes the execution epoch in whole milliseconds: 2500000
        // microseconds give 2500. A time that cannot be parsed gives 0.
        created = parseIso8601(self->state().context.run.createdAtIso8601);
      }
      QCoro::Task<void> streaming = conversations->streamTicketRun(
          std::move(*identity),
          RivuTicketRunPublication{
              .assistantMessages = std::move(turn.assistantMessages),
              .executionEpoch = created ? created->microsecondsSinceEpoch() / 1000 : 0,
              .executionId = turn.executionId,
              .fence = lease.fence,
              .fragment = turn.fragment,
              .organizationId = lease.organizationId,
              .projectId = lease.projectId,
              .provider = turn.provider,
              .runId = lease.runId,
              .sequence = turn.sequence,
              .state = turn.activity,
              .ticketId = lease.ticketId});
      co_await std::move(streaming);
    };
    // Reads the lease when the clearing runs, not when the callback is made, so it names the fence
    // held at that moment.
    setup.clear = [weak, conversations]() -> QCoro::Task<void> {
      RivuRunLease lease;
      {
        const auto self = weak.lock();
        if (!self) co_return;
        lease = self->state().claim.lease;
      }
      QCoro::Task<void> clearing =
          conversations->clearTicketRun(RivuTicketRunRuntime{.organizationId = lease.organizationId,
                                                             .projectId = lease.projectId,
                                                             .ticketId = lease.ticketId,
                                                             .runId = lease.runId,
                                                             .fence = lease.fence});
      co_await std::move(clearing);
    };
  }
  m_runtime = std::make_shared<FoundationTicketRuntime>(std::move(setup));
  return m_runtime;
}

void FoundationRunLiveOutput::queueTicketRuntime(std::string state, std::string fragment) {
  // The clock is required because every live turn is stamped with it; without one the runtime is
  // not built at all.
  if (m_executor.state().isFinishedOrStopping() || !m_executor.services().clock) return;
  ticketRuntime()->queue(std::move(state), std::move(fragment));
}

// Builds the runtime if nothing was queued before, and hands it the fragment as it stands now.
// Without a clock there is nothing to clear, and the future is already complete.
Future<> FoundationRunLiveOutput::clearTicketRuntime() {
  if (!m_executor.services().clock) return Future<>::ready();
  return ticketRuntime()->clear(visibleWorkerRuntimeFragment());
}

void FoundationRunLiveOutput::disposeRuntimePublisher() {
  // Uses the member and not ticketRuntime(), which would build a runtime just to dispose of it.
  if (m_runtime) m_runtime->disposePublisher();
}

std::vector<RivuAssistantMessage> FoundationRunLiveOutput::ticketAssistantMessages() {
  std::vector<RivuAssistantMessage> current;
  const FoundationRunWorkerState& worker = m_executor.state().worker;
  if (worker.turnMonitor) current = worker.turnMonitor->assistantMessages();
  FoundationTicketProgress* progress = ticketProgress();
  // Without a progress the current turn's messages stand alone, and those of earlier checkpoints
  // are missing.
  return progress ? progress->combine(current) : current;
}

std::string FoundationRunLiveOutput::visibleWorkerRuntimeFragment() {
  const std::vector<RivuAssistantMessage> messages = ticketAssistantMessages();
  if (!messages.empty()) {
    // Read from their end only as far as the tail shows (blank ones are skipped there).
    std::vector<std::string_view> texts;
    texts.reserve(messages.size());
    // These views point into `messages`, which has to stay unchanged until the tail has been
    // built.
    for (const RivuAssistantMessage& message : messages) texts.push_back(message.text);
    return FoundationRunFragment::visibleTail(texts);
  }
  const FoundationRunWorkerState& worker = m_executor.state().worker;
  std::vector<std::string> texts;
  for (const std::optional<std::string>& text :
       {worker.lastWorkTranscript, worker.lastTurnResponse}) {
    const std::string trimmed = text ? text::trim(*text) : std::string();
    // Compared after trimming, so a transcript "done" and a response " done " show one "done".
    // Blank texts are left out.
    if (!trimmed.empty() && std::find(texts.begin(), texts.end(), trimmed) == texts.end()) {
      texts.push_back(trimmed);
    }
  }
  return FoundationRunFragment::visibleTail(
      std::vector<std::string_view>(texts.begin(), texts.end()));
}

// The progress is kept in the worker state, not in this object, so its lifetime follows that
// state. The pointer returned is borrowed.
FoundationTicketProgress* FoundationRunLiveOutput::ticketProgress() {
  FoundationActiveRunState& state = m_executor.state();
  if (state.worker.progress) return state.worker.progress.get();
  const FoundationRunServices& services = m_executor.services();
  // Returning null stores nothing, so a later call tries again. The log is checked because it is
  // passed on by reference below.
  if (!services.conversationGateway || !services.log) return nullptr;
  std::vector<RivuAssistantMessage> initial;
  // The seed keeps the order of the work: the checkpoints' messages as listed, then those of the
  // current turn. Checkpoints without a handoff or messages add nothing.
  for (const RivuRunCheckpoint& checkpoint : state.context.run.checkpoints) {
    if (!checkpoint.handoff || !checkpoint.handoff->assistantMessages) continue;
    const std::vector<RivuAssistantMessage>& kept = *checkpoint.handoff->assistantMessages;
    initial.insert(initial.end(), kept.begin(), kept.end());
  }
  if (state.worker.turnMonitor) {
    const std::vector<RivuAssistantMessage> current = state.worker.turnMonitor->assistantMessages();
    initial.insert(initial.end(), current.begin(), current.end());
  }
  // Milestones go out under the lease current when they are saved.
  auto publish = [weak = m_executor.weak_from_this()](
                     std::vector<RivuAssistantMessage> messages) -> QCoro::Task<void> {
    std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
    std::optional<RivuHostLaunchIdentity> identity;
    std::string runId;
    std::string provider;
    RivuRunLease lease;
    {
      // As in the runtime's callbacks, the executor is held only while the values are copied; if
      // it is gone, the messages are not published.
      const auto self = weak.lock();
      if (!self) co_return;
      gateway = self->services().conversationGateway;
      identity = self->identity();
      runId = self->state().context.run.id;
      provider = self->services().client ? self->services().client->backend() : std::string();
      lease = self->state().claim.lease;
    }
    QCoro::Task<void> publishing = gateway->publishAssistantMessages(
        std::move(runId), std::move(*identity), std::move(messages), std::move(provider),
        std::nullopt, std::move(lease));
    co_await std::move(publishing);
  };
  state.worker.progress = std::make_shared<FoundationTicketProgress>(
      initial, std::move(publish), state.context.run.id, *services.log);
  return state.worker.progress.get();
}

QCoro::Task<void> FoundationRunLiveOutput::announceProgress(std::string key, std::string text) {
  if (m_executor.state().isFinishedOrStopping()) co_return;
  // Keeps the executor, and with it this object, alive until the save has ended.
  const auto self = m_executor.shared_from_this();
  FoundationTicketProgress* progress = ticketProgress();
  if (!progress) co_return;
  // Has to come before the key is moved into the recording.
  std::string state = FoundationTicketRuntime::stateOfMilestone(key);
  // Recorded before its first wait, so the queued fragment already shows the milestone.
  QCoro::Task<void> recording = progress->record(std::move(key), std::move(text));
  queueTicketRuntime(std::move(state), visibleWorkerRuntimeFragment());
  // The recording already started when it was called; only its end is awaited here, so a slow save
  // does not delay the live update.
  co_await std::move(recording);
}

QCoro::Task<void> FoundationRunLiveOutput::announceProjectConfiguration(std::string audit) {
  const auto self = m_executor.shared_from_this();
  // A failed save ends in the log, if there is one, and does not reach the caller.
  try {
    co_await announceProgress("working", std::move(audit));
  } catch (...) {
    if (const std::shared_ptr<DebugLog>& log = m_executor.services().log) {
      log->failure("Trevix Rivu could not record the project configuration change for " +
                       m_executor.state().context.run.id,
                   std::current_exception());
    }
  }
}

}  // namespace trevix
