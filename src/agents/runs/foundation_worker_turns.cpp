/*
 * Runs the source-editing turns of a ticket run until no instruction is waiting or a turn fails.
 * implementSourceTurns renews the lease, picks the first prompt or a pending steering instruction,
 * and passes it to runWorkerTurn, which retries lost or silent providers around runWorkerTurnOnce.
 * A good or interrupted turn is checkpointed and the loop looks for another instruction; any other
 * end is checkpointed and fails the run. The steps share the executor's worker state, whose
 * thread, turn and steering flags must change in the order shown. After a suspension the run may
 * have stopped, so stop and authority checks recur.
 */
#include "agents/runs/foundation_worker_turns.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_agent_turn_monitor.h"
#include "agents/runs/foundation_delivery_actions.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/foundation_run_worker_actions.h"
#include "agents/runs/foundation_ticket_progress.h"
#include "agents/runs/foundation_worker_outcome.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/async/timeout.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_run_handoff.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

namespace trevix {

namespace {

using Fixed = FoundationRunText::Fixed;
using Run = FoundationWorkerTurns::Run;

// Multiplied by the attempt number: 2 seconds before the second attempt and 4 before the third.
constexpr Duration kReconnectionStep = std::chrono::seconds(2);
// How long restoreWorkerConnection waits for an interrupted turn to end.
constexpr Duration kActiveTurnWait = std::chrono::seconds(10);
// Counts the first try as well, so a turn is retried at most twice.
constexpr int kTurnAttempts = 3;
// Counted per renewal: refreshSourceInstructions starts again from zero after each success.
constexpr int kSourceRefreshAttempts = 3;
// Multiplied by the number of failures so far: 500 milliseconds after the first, one second after
// the second.
constexpr Duration kSourceRefreshStep = std::chrono::milliseconds(500);
// Inclusive: a run with priority 100 gets the "priority" tier, and one with 99 gets none.
constexpr std::int64_t kPriorityServiceTier = 100;
// Tells a provider that went silent from a dropped connection; runWorkerTurn saves a checkpoint
// for the first but not for the second.
constexpr const char* kInactivityCode = "provider_inactivity_timeout";

// Waits `delay` on the clock; a run that settles meanwhile cuts the wait short.
QCoro::Task<void> workerPause(Clock& clock, Duration delay, Future<> settled) {
  // Shared with both callbacks, since the one on settled may still fire after this coroutine has
  // ended. Whichever comes second finds the completer done, which tryComplete tolerates.
  auto done = std::make_shared<Completer<>>();
  const std::unique_ptr<Timer> timer = clock.singleShot(delay, [done] { done->tryComplete(); });
  settled.whenDone([done] { done->tryComplete(); });
  // Returns in the same way for both causes, so callers must check themselves whether the run has
  // ended.
  co_await done->future();
}

// The claimed project, repository and ticket with the newest run document.
FoundationRunContext workerContext(const FoundationActiveRunState& state) {
  // Works on a copy, so laying the claim's newer run document over it leaves the state's own
  // context unchanged.
  FoundationRunContext context = state.context;
  if (state.claim.latestRun) context.run = *state.claim.latestRun;
  return context;
}

std::optional<std::string> serviceTierOf(const FoundationActiveRunState& state) {
  return state.context.run.priority >= kPriorityServiceTier ? std::optional<std::string>("priority")
                                                            : std::nullopt;
}

std::string threadInstructions(const FoundationActiveRunState& state) {
  // Built anew at each call, so a started or resumed thread and each turn get the delivery actions
  // known at that moment.
  return FoundationRunText::developerInstructions(
      workerContext(state), FoundationWorkerTurns::configuredDeliveryInstructions(state));
}

std::string validationContext(const FoundationActiveRunState& state,
                              const FoundationPreparedRun& prepared) {
  // A publication conflict is resolved in an isolated recovery lane, with its own context.
  if (const std::optional<std::string>& conflict = state.lane.publicationConflictContext) {
    // Returns early: the package rules and the previous failure below are not part of the recovery
    // lane's context.
    return "Isolated recovery directory: " + prepared.ticketLane.sourceDirectory() + "\n" +
           *conflict;
  }
  std::error_code ignored;
  // The error_code overload does not throw on a file system error; such a path simply counts as
  // having no package.
  const bool packageProject = std::filesystem::exists(
      std::filesystem::path(prepared.projectDirectory) / "pubspec.yaml", ignored);
  std::string context = "Current project working directory: " + prepared.projectDirectory +
                        "\nRepository source root: " + prepared.ticketLane.sourceDirectory() +
                        "\nUse explicit working directories; shell tools may retain a changed "
                        "directory.\n" +
                        FoundationRunText::validationInstructions(packageProject);
  const FoundationRunContext current = workerContext(state);
  // The reference points into the local copy, which lives until the function returns. The message
  // goes through bounded, and the text calls it historical so that the worker checks it before
  // acting on it.
  if (const auto& failure = current.run.recoveryFailure) {
    context += "\nPrevious attempt failure (historical diagnostic; verify whether it is still "
               "present):\nRivu: " +
               failure->code + "\n" + FoundationRunFailure::bounded(failure->message) +
               "\nPreserve completed work. Diagnose the reported failing operation and repair its "
               "prerequisite before retrying; a delivery failure does not by itself require new "
               "application source changes.\n";
  }
  return context;
}

// Applies to the descriptions of the recent tickets alone; accepted instructions are given in
// full.
constexpr std::size_t kRecentTicketDescriptionLimit = 480;

// The accepted source history's text: the project's recent tickets as references, the ticket's
// original request excerpt, and each accepted instruction with its attachments. Without the
// gateways (a run the tests drive alone) there is no history. The request's images and the
// attachments' local copies come with the attachment store's part of the worker.
// The accepted source history: its text and the images its turns send.
struct WorkerSourceHistory {
  // Filled in reading order: the images of the original request first, then those of each accepted
  // instruction.
  std::vector<std::string> images;
  std::string text;
};

// Stores the attachments for the worker (nothing without a store) and adds the images the policy
// admits.
QCoro::Task<FoundationPreparedConversationAttachments> prepareWorkerAttachments(
    const FoundationRunHandle& access, std::vector<RivuAttachment> attachments,
    std::string messageId, std::string_view body, std::vector<std::string>& images) {
  // The body view and the images reference are borrowed across suspensions, so the caller must
  // keep both alive until the task ends. sourceInstructionContext does so by awaiting it at once.
  const auto& services = access.services();
  FoundationPreparedConversationAttachments prepared{.attachments = attachments, .localPaths = {}};
  // Without a store the attachments come back as given, with no local paths, and no image is
  // added.
  if (!services.attachmentStore) co_return prepared;
  // With no attachments there is nothing to store, but the step below still runs, because the
  // message body is handed to imageSources as well.
  if (!attachments.empty()) {
    const RivuRunLease& lease = access.state().claim.lease;
    prepared = co_await services.attachmentStore->prepare(std::move(attachments), std::move(messageId),
                                                          lease.organizationId, lease.projectId);
  }
  for (std::string& image : FoundationConversationPrompt::imageSources(
           body, prepared.attachments, prepared.localPaths, services.imagePolicy)) {
    images.push_back(std::move(image));
  }
  co_return prepared;
}

QCoro::Task<WorkerSourceHistory> sourceInstructionContext(Run access) {
  const auto& services = access.services();
  // Both gateways are needed: one supplies the accepted instructions, the other the recent
  // tickets.
  if (!services.conversationGateway || !services.foundationGateway) co_return WorkerSourceHistory{};
  // Copied, together with the ticket, so that all the requests below use the same lease even if
  // the state changes while one of them is awaited.
  const RivuRunLease lease = access.state().claim.lease;
  const RivuFoundationTicket ticket = access.state().context.ticket;
  const std::vector<RivuProjectConversationMessage> accepted =
      co_await services.conversationGateway->loadRunSourceInstructions(lease);
  // Takes the first list of the observation and does not follow later changes.
  const std::vector<RivuFoundationTicket> recent =
      co_await services.foundationGateway
          ->observeRecentTickets(lease.organizationId, lease.projectId)
          .first();
  std::vector<std::string> entries{
      "Project ticket references in update order, not recommended action targets. A shared "
      "component alone does not justify reuse:"};
  for (const RivuFoundationTicket& other : recent) {
    std::string description = text::trim(other.ticket.description);
    // Trimmed again after the cut, since the cut may fall just behind a blank. A description of
    // exactly 480 units is kept whole.
    if (text::utf16Length(description) > kRecentTicketDescriptionLimit) {
      description = text::trim(text::utf16Prefix(description, kRecentTicketDescriptionLimit));
    }
    entries.push_back("- " + other.code + " (id=" + other.ticket.id + "; state=" +
                      std::string(enumName(other.lifecycle)) + "; created=" +
                      other.ticket.createdAtIso8601 + "; updated=" + other.ticket.updatedAtIso8601 +
                      "; completed=" + other.completedAtIso8601.value_or("unknown") + "): " +
                      other.ticket.title + "\n" + description);
  }
  const std::string excerpt = text::trim(ticket.ticket.requestExcerpt.value_or(""));
  if (!excerpt.empty()) {
    // Placed before the accepted instructions, and worded so that they win where the two disagree.
    entries.push_back("Original request excerpt (later accepted instructions take precedence):\n" +
                      excerpt);
  }
  WorkerSourceHistory history;
  // The request's images belong to no message, so they are stored under the ticket's id and with
  // an empty body.
  if (!ticket.ticket.requestImages.empty() && services.attachmentStore) {
    const FoundationPreparedConversationAttachments requested = co_await prepareWorkerAttachments(
        access, ticket.ticket.requestImages, ticket.ticket.id, "", history.images);
    for (const RivuAttachment& image : requested.attachments) {
      const auto local = requested.localPaths.find(image.id);
      entries.push_back("Original request image " + image.name + ": " +
                        (local != requested.localPaths.end() ? local->second : std::string()));
    }
  }
  for (const RivuProjectConversationMessage& message : accepted) {
    const FoundationPreparedConversationAttachments prepared = co_await prepareWorkerAttachments(
        access, message.attachments, message.id, message.body, history.images);
    // A receipt is sent only for attachments that went through the store. If preparing them
    // throws, the receipt is not sent.
    if (!prepared.attachments.empty() && services.attachmentStore) {
      co_await services.conversationGateway->acknowledgeMessageAttachments(
          access.identity(), RivuAttachmentReceipt{.attachments = prepared.attachments,
                                                   .organizationId = lease.organizationId,
                                                   .projectId = lease.projectId,
                                                   .conversationId = message.conversationId,
                                                   .messageId = message.id});
    }
    entries.push_back("Accepted instruction " + message.id + ":\n" + message.body);
    for (const RivuAttachment& attachment : prepared.attachments) {
      const auto local = prepared.localPaths.find(attachment.id);
      // The path is added only when a local copy exists; otherwise the worker sees the id and the
      // name.
      entries.push_back("Attachment " + attachment.id + ": " + attachment.name +
                        (local != prepared.localPaths.end()
                             ? " (host-private input: " + local->second + ")"
                             : std::string()));
    }
  }
  for (const std::string& entry : entries) {
    // Puts a blank line between entries and none before the first.
    history.text += (history.text.empty() ? "" : "\n\n") + entry;
  }
  co_return history;
}

AgentToolHandler workerToolHandler(const std::weak_ptr<FoundationActiveRunExecutor>& weak) {
  return [weak](std::string name,
                std::optional<Value> arguments) -> QCoro::Task<AgentDynamicToolResult> {
    std::shared_ptr<FoundationWorkerTools> tools;
    // The strong reference ends with this block, so the handler itself does not keep the executor
    // alive while a tool call runs. The tools are rebuilt for each call from the current hooks.
    if (const auto owner = weak.lock()) {
      tools = std::make_shared<FoundationWorkerTools>(owner->workerActions().workerToolHooks());
    }
    if (!tools) {
      co_return AgentDynamicToolResult{.success = false,
                                       .text = "This source execution has ended."};
    }
    QCoro::Task<AgentDynamicToolResult> calling = tools->call(std::move(name), std::move(arguments));
    co_return co_await std::move(calling);
  };
}

// The turn authority handed to the client: the turn has started, the run may still act, and a
// newer instruction interrupts it.
AgentAuthorityCallback turnAuthority(const std::weak_ptr<FoundationActiveRunExecutor>& weak) {
  return [weak] {
    const auto owner = weak.lock();
    if (!owner) throw PlatformStateError("The fenced run lease is no longer valid.");
    // Must precede the steering check below, which does nothing while the turn is not marked
    // active.
    owner->state().worker.turnActive = true;
    // Throws when the run may no longer act, so no interruption is requested on behalf of such a
    // run.
    owner->assertDeliveryAuthority();
    FoundationWorkerTurns::requestSteeringInterruptionIfNeeded(owner);
  };
}

// The history a worker turn's assistant messages are saved to, each batch under the id of its
// first message and the lease current when it is sent; none without the conversation gateway.
std::shared_ptr<FoundationAssistantHistory> workerTurnHistory(const Run& access) {
  const auto& services = access.services();
  // Callers must allow for null: onAssistantMessages drops its messages then, and
  // flushWorkerHistory returns at once.
  if (!services.conversationGateway || !services.log) return nullptr;
  const std::weak_ptr<FoundationActiveRunExecutor> weak = access.weak();
  return FoundationAssistantHistory::create(
      [weak](std::vector<RivuAssistantMessage> batch) -> QCoro::Task<void> {
        std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
        std::optional<RivuHostLaunchIdentity> identity;
        std::string provider;
        RivuRunLease lease;
        {
          // The strong reference is confined to this block. Everything the upload needs is copied
          // out, so a slow upload does not prolong the executor's life.
          const auto owner = weak.lock();
          if (!owner) co_return;
          gateway = owner->services().conversationGateway;
          identity = owner->identity();
          provider = owner->services().client->backend();
          lease = owner->state().claim.lease;
        }
        // Guards the read of front(), which is undefined on an empty batch.
        std::string executionId = batch.empty() ? std::string() : batch.front().id;
        QCoro::Task<void> publishing = gateway->publishAssistantMessages(
            std::move(executionId), std::move(*identity), std::move(batch), std::move(provider),
            std::nullopt, std::move(lease));
        co_await std::move(publishing);
      },
      *services.log);
}

// Saves what the turn's history still holds, joining a save already running; a failed save
// stays pending for the next one and is only logged.
QCoro::Task<void> flushWorkerHistory(Run access) {
  // A strong copy keeps this history alive until the flush ends, even if a new turn puts another
  // in its place meanwhile.
  const std::shared_ptr<FoundationAssistantHistory> history = access.state().worker.turnHistory;
  if (!history) co_return;
  try {
    co_await history->flush();
  } catch (...) {
    if (const auto& log = access.services().log) {
      log->failure("Trevix Rivu assistant history awaits recovery", std::current_exception());
    }
  }
}

std::string trimmedText(const std::optional<std::string>& text) {
  // An unset value and one of blanks both become an empty string, so callers need a single test.
  return text ? text::trim(*text) : std::string();
}

// The callbacks of a worker turn's monitor: the run's live runtime, its reply and transcript,
// and its assistant messages saved to the turn's history. They hold the run weakly.
FoundationAgentTurnMonitor::Callbacks workerMonitorCallbacks(
    const std::weak_ptr<FoundationActiveRunExecutor>& weak) {
  return FoundationAgentTurnMonitor::Callbacks{
      .onActivity =
          [weak](const std::string& activity) {
            if (const auto owner = weak.lock()) {
              owner->liveOutput().queueTicketRuntime(
                  activity, owner->liveOutput().visibleWorkerRuntimeFragment());
            }
          },
      .onAgentText =
          [weak](const std::string& text) {
            const auto owner = weak.lock();
            if (!owner) return;
            // Kept as received; recordTurnResult later replaces it with the trimmed final reply if
            // that is not blank.
            owner->state().worker.lastTurnResponse = text;
            owner->liveOutput().queueTicketRuntime(
                "typing", owner->liveOutput().visibleWorkerRuntimeFragment());
          },
      // Each message keeps the place it had in the run's earlier turns and checkpoints.
      .onAssistantMessages =
          [weak](const std::vector<RivuAssistantMessage>& messages) {
            const auto owner = weak.lock();
            // Once a stop is requested no further messages enter the history.
            if (!owner || owner->state().stopRequested() || !owner->state().worker.turnHistory) {
              return;
            }
            // Without ticket progress there is nothing to assign the places with, so the messages
            // are not accepted.
            if (FoundationTicketProgress* progress = owner->liveOutput().ticketProgress()) {
              owner->state().worker.turnHistory->accept(progress->normalize(messages));
            }
          },
      .onWorkTranscript =
          [weak](const std::string& transcript) {
            const auto owner = weak.lock();
            if (!owner) return;
            FoundationActiveRunState& current = owner->state();
            current.worker.lastWorkTranscript = transcript;
            // runWorkerTurnOnce clears the reply before each turn, so the activity stays
            // "thinking" until this turn has produced text that is not blank.
            const bool typed = current.worker.lastTurnResponse &&
                               !text::trim(*current.worker.lastTurnResponse).empty();
            owner->liveOutput().queueTicketRuntime(
                typed ? "typing" : "thinking", owner->liveOutput().visibleWorkerRuntimeFragment());
          }};
}

// The worker thread's usage belongs to this run's ticket and job.
void registerWorkerUsage(const Run& access, const std::string& threadId) {
  const std::shared_ptr<UsageAttributionRegistry> usage = access.services().usage;
  if (!usage) return;
  const FoundationActiveRunState& state = access.state();
  // Called before each turn starts. It may be the first to ask for the work tier, which is then
  // resolved and kept for the turn itself.
  usage->registerAttribution(
      UsageAttribution{.projectId = state.context.run.projectId,
                       .ticketId = state.context.run.ticketId,
                       .jobId = state.context.run.id,
                       .role = "worker",
                       .model = FoundationWorkerTurns::workTierAssignment(access).model,
                       .backend = access.services().client->backend(),
                       .configuredTokenBudget = state.context.ticket.ticket.planTokenBudget},
      threadId);
}

// Waits for the interruption of the running turn for a newer instruction, or for the run to
// settle; a run that ends meanwhile unwinds.
QCoro::Task<void> waitForSteeringInterruption(Run access) {
  const FoundationActiveRunState& state = access.state();
  // The caller must have checked that an interruption is set, since the optional is read without a
  // test.
  const Future<> interruption = *state.worker.steeringInterruption;
  auto either = std::make_shared<Completer<>>();
  interruption.whenDone([either] { either->tryComplete(); });
  // Wakes this wait when the run settles, so that a hanging interruption cannot hold up a run that
  // has already ended.
  state.end.settled().whenDone([either] { either->tryComplete(); });
  co_await either->future();
  // Checked after the wait because either event may have ended it.
  if (state.isFinishedOrStopping()) throw FoundationRunControlHandled{};
  // Cleared only now, so that the next turn does not wait for the same interruption again.
  access.worker().steeringInterruption.reset();
}

// The turn the provider runs with the worker's prompt, tier and instructions.
AgentTurnStart workerTurnStart(const Run& access, const std::string& threadId,
                               std::vector<std::string> images, std::string input,
                               const std::string& validation) {
  const RivuWorkTierAssignment& assignment = FoundationWorkerTurns::workTierAssignment(access);
  // The validation text is part of the developer instructions here and also of the prompt that
  // runWorkerTurnOnce builds.
  return AgentTurnStart{
      .assertAuthority = turnAuthority(access.weak()),
      .images = std::move(images),
      .model = assignment.model,
      .prompt = std::move(input),
      .reasoningEffort = assignment.reasoning,
      .threadId = threadId,
      .developerInstructions = threadInstructions(access.state()) + "\n\n" + validation,
      .serviceTier = serviceTierOf(access.state())};
}

// What the turn left: its transcript, its reply and its result.
void recordTurnResult(FoundationRunWorkerState& worker, const FoundationAgentTurnMonitor& monitor,
                      const FoundationAgentTurnResult& result) {
  // A blank transcript or reply does not overwrite what the monitor's callbacks stored during the
  // turn; the result itself is replaced every time.
  if (!text::trim(monitor.workTranscript()).empty()) {
    worker.lastWorkTranscript = text::trim(monitor.workTranscript());
  }
  if (!text::trim(result.text).empty()) worker.lastTurnResponse = text::trim(result.text);
  worker.lastTurnResult = result;
}

}  // namespace

FoundationWorkerTurns::FoundationWorkerTurns(Services services) : m_services(std::move(services)) {}

std::string FoundationWorkerTurns::workTier(const FoundationActiveRunState& state) {
  const FoundationRunContext& context = state.context;
  // The claimed run's tier wins over the ticket's worker model. A run tier of blanks trims to
  // empty and so falls back to the ticket.
  const std::string claimed = text::trim(context.run.workTier.value_or(""));
  return TicketWorkCatalog::normalizedTier(
      !claimed.empty() ? claimed : context.ticket.ticket.workerModel.value_or(""));
}

const RivuWorkTierAssignment& FoundationWorkerTurns::workTierAssignment(const Run& access) {
  const FoundationActiveRunState& state = access.state();
  // Resolved on first use and then kept in the state, so later turns use the same model and
  // reasoning even if the profile changes. The returned reference points into that state.
  if (!state.worker.workTierAssignment) {
    const auto& profileOf = access.services().ticketWorkProfile;
    access.worker().workTierAssignment = TicketWorkCatalog::resolve(
        access.services().client->backend(), profileOf ? profileOf() : RivuTicketWorkProfile{},
        workTier(access.state()));
  }
  return *state.worker.workTierAssignment;
}

QCoro::Task<void> FoundationWorkerTurns::refreshSourceInstructions(Run access) {
  const FoundationActiveRunState& state = access.state();
  // Falls back from the last applied revision to the one the run was claimed with, then to 0. With
  // nothing requested the loop below does not run.
  const auto applied = [&state] {
    return state.configuration.appliedSourceScopeRevision.value_or(
        state.context.run.sourceScopeRevision.value_or(0));
  };
  int attempt = 0;
  while (!state.isFinishedOrStopping() &&
         applied() < state.configuration.requestedSourceScopeRevision.value_or(0)) {
    // Read before the renewal. If 5 is being fetched and 7 is requested meanwhile, 5 is marked as
    // applied and the loop goes round again for 7.
    const std::int64_t requested = state.configuration.requestedSourceScopeRevision.value_or(0);
    ++attempt;
    std::exception_ptr failure;
    try {
      // The argument is true for the first two attempts and false for the last.
      co_await access.renewCurrentLease(attempt < kSourceRefreshAttempts);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      // Written only after a successful renewal, so a failed one leaves the revision outstanding.
      access.configuration().appliedSourceScopeRevision = requested;
      attempt = 0;
      continue;
    }
    // Gives up with the applied revision still behind, and logs it. A later request can start a
    // new refresh, because the future is cleared below.
    if (attempt >= kSourceRefreshAttempts || state.isFinishedOrStopping()) {
      if (const auto& log = access.services().log) {
        log->failure("Trevix Rivu ticket direction awaits source recovery for " +
                         state.context.run.id,
                     failure);
      }
      break;
    }
    // A run that settles ends the pause early, and the loop condition then stops the refresh.
    co_await workerPause(*access.services().clock, kSourceRefreshStep * attempt,
                         state.end.settled());
  }
  // Follows the loop's last test without a suspension between them, so no request can slip in
  // between and rely on a loop that has already finished.
  access.configuration().sourceInstructionRefresh.reset();
}

void FoundationWorkerTurns::requestSourceInstructionRefresh(const Run& access,
                                                            std::int64_t revision) {
  const FoundationActiveRunState& state = access.state();
  // The maximum keeps a late, older notice from lowering the target: 7 followed by 5 stays 7.
  access.configuration().requestedSourceScopeRevision =
      std::max(state.configuration.requestedSourceScopeRevision.value_or(0), revision);
  // One refresh runs at a time. The running loop reads the raised target at its next test.
  if (state.configuration.sourceInstructionRefresh) return;
  // Set before the refresh starts, so that a refresh ending at once clears it after.
  auto started = std::make_shared<Completer<>>();
  access.configuration().sourceInstructionRefresh = started->future();
  launch(
      [access, started]() -> QCoro::Task<void> {
        co_await refreshSourceInstructions(access);
        started->tryComplete();
      },
      "refresh a run's source instructions");
}

bool FoundationWorkerTurns::ownsProjectConfiguration(const FoundationActiveRunState& state) {
  // The reference binds to a member of the returned temporary, which keeps the whole context alive
  // to the end of the function. A run without a capability list owns no configuration.
  const auto& capabilities = workerContext(state).run.requiredHostCapabilities;
  return capabilities && std::find(capabilities->begin(), capabilities->end(),
                                   FoundationRunText::kConfigurationGrant) != capabilities->end();
}

std::string FoundationWorkerTurns::configuredDeliveryInstructions(
    const FoundationActiveRunState& state) {
  // Actions not yet loaded appear as an empty array. The ids already retained are listed as well,
  // so that the worker sees what is required so far.
  std::string text =
      "Configured delivery actions available to finish this accepted work: " +
      FoundationDeliveryActions::workerView(state.delivery.deliveryActions.value_or(Value::array()))
          .dump() +
      ". Declare the required IDs in trevix_finish_work.requiredDeliveryActionIds; the coordinator "
      "runs them "
      "from integrated main and waits for verified availability. Already retained required "
      "actions: " +
      Value(state.delivery.requiredDeliveryActionIds).dump() +
      ". An available configured action is not an unfinished source requirement and does not "
      "need a separate release capability grant. ";
  // The directory can be named only once the run is prepared. With cache root "/c" and run "r1" it
  // is "/c/artifacts/r1", and dump writes it as a quoted JSON string.
  if (state.lane.preparedRun) {
    const std::string artifacts =
        (std::filesystem::path(state.lane.preparedRun->descriptor.cacheRootDirectory()) /
         "artifacts" / state.context.run.id)
            .string();
    text += "Retained local artifact directory: " + Value(artifacts).dump() +
            ". Only requested build outputs and their verification receipts may be written "
            "there; source edits remain in this ticket checkout. This directory survives ticket "
            "worktree cleanup. Do not copy signing credentials into it.";
  }
  return text;
}

std::optional<FoundationWorkerTurns::SteeringInstruction>
FoundationWorkerTurns::pendingSteeringInstruction(const FoundationActiveRunState& state) {
  const std::string id = trimmedText(state.claim.lease.steeringInstructionId);
  // The id alone decides. An instruction stays pending until the lane records its id as
  // acknowledged, so the same instruction can be returned on several calls.
  if (id.empty() || state.lane.acknowledgedSteeringInstructionId == id) return std::nullopt;
  return SteeringInstruction{.id = id,
                             .instruction = trimmedText(state.claim.lease.steeringInstruction),
                             .mergeWhenReady = state.claim.lease.mergeWhenReady};
}

void FoundationWorkerTurns::requestSteeringInterruptionIfNeeded(const Run& access) {
  const FoundationActiveRunState& state = access.state();
  const std::optional<SteeringInstruction> pending = pendingSteeringInstruction(access.state());
  // Needs an active turn inside the steering window. The instruction this turn already carries
  // does not interrupt it, and a recorded interruption id keeps a second request from being sent
  // for the same turn.
  if (!pending || !state.worker.threadId || !state.worker.turnActive ||
      !state.worker.steeringWindowOpen ||
      state.worker.appliedSteeringInstructionId == pending->id ||
      state.worker.steeringInterruptionInstructionId) {
    return;
  }
  // Set before the interruption starts, because the turn may end at once and runWorkerTurn and
  // implementSourceTurns read this id to see why it ended.
  access.worker().steeringInterruptionInstructionId = pending->id;
  const std::string threadId = *state.worker.threadId;
  const std::string instructionId = pending->id;
  // The values are passed as parameters, which the coroutine copies into its frame; captures would
  // be lost with the temporary lambda at the first suspension. The future is kept so that the next
  // turn can wait for it.
  access.worker().steeringInterruption =
      toFuture([](Run owner, std::string thread, std::string instruction) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
          QCoro::Task<void> interrupting = owner.services().client->interruptTurn(thread);
          co_await std::move(interrupting);
        } catch (...) {
          failure = std::current_exception();
        }
        // The instruction stays durable and runs as the next turn of the loop.
        if (failure && owner.services().log) {
          owner.services().log->failure("Trevix Rivu could not interrupt " +
                                            owner.state().context.run.id + " for steering " +
                                            instruction +
                                            "; the instruction remains durable and will run "
                                            "after this source turn",
                                        failure);
        }
      }(access, threadId, instructionId));
}

std::string FoundationWorkerTurns::workerReadinessFailure(const FoundationActiveRunState& state) {
  // Names the first remaining requirement only, then falls back to the worker's summary, and to
  // the fixed text when no outcome was reported.
  const std::optional<FoundationWorkerOutcome>& outcome = state.worker.workerOutcome;
  if (outcome && !outcome->remainingRequirements.empty()) {
    return "Still needed: " + outcome->remainingRequirements.front() +
           "\nThe source is preserved. Continue from the saved work to finish the recorded "
           "requirements before validation.";
  }
  if (outcome && !outcome->summary.empty()) return outcome->summary;
  return kNotReportedReady;
}

QCoro::Task<RivuRunCheckpoint> FoundationWorkerTurns::checkpoint(
    Run access, std::string nextAction, std::string summary,
    std::optional<std::string> acknowledged) {
  QCoro::Task<RivuRunCheckpoint> checkpointing = m_services.checkpoints->checkpoint(
      access, FoundationRunCheckpoints::Request{
                  .nextAction = std::move(nextAction),
                  .summary = std::move(summary),
                  .acknowledgedSteeringInstructionId = std::move(acknowledged)});
  co_return co_await std::move(checkpointing);
}

QCoro::Task<void> FoundationWorkerTurns::startAgentThread(Run access,
                                                          FoundationPreparedRun prepared,
                                                          bool recoverExisting) {
  const FoundationActiveRunState& state = access.state();
  const std::shared_ptr<AgentClient> client = access.services().client;
  const std::weak_ptr<FoundationActiveRunExecutor> weak = access.weak();
  access.worker().threadResumed = false;
  // With this flag down, ensureAgentThread does not return early, so a start that fails here is
  // tried again when it is next called.
  access.worker().threadInstructionsCurrent = false;
  const std::vector<RivuRunCheckpoint>& claimed = state.context.run.checkpoints;
  // Prefers the checkpoint made in this lane, then the last one the claimed run brought along, and
  // otherwise none.
  const std::optional<RivuRunCheckpoint> from =
      state.lane.latestCheckpoint
          ? state.lane.latestCheckpoint
          : (claimed.empty() ? std::nullopt : std::optional<RivuRunCheckpoint>(claimed.back()));
  const std::string threadToResume =
      from && from->handoff ? trimmedText(from->handoff->providerThreadId) : std::string();
  // Cuts the 11 characters of "refs/heads/", so "refs/heads/t-1" becomes "t-1" and can be compared
  // with the checkpoint's branch.
  std::string ticketBranch = prepared.ticketLane.revisionRef();
  if (ticketBranch.starts_with("refs/heads/")) ticketBranch.erase(0, 11);
  const bool owns = ownsProjectConfiguration(access.state());
  // A thread is resumed only if the checkpoint came from this host, this ticket branch and the
  // same backend, and names a thread. If one of these differs, a new thread is started.
  if (recoverExisting && from && from->createdByHostId == access.identity().hostId() &&
      from->branch == ticketBranch && from->handoff &&
      from->handoff->agentBackend == client->backend() && !threadToResume.empty()) {
    bool missing = false;
    try {
      QCoro::Task<void> resuming = client->resumeThread(
          AgentThreadResume{.developerInstructions = threadInstructions(access.state()),
                            .tools = FoundationWorkerTools::specificationsFor(owns),
                            .toolHandler = workerToolHandler(weak),
                            .workingDirectory = prepared.ticketLane.sourceDirectory(),
                            .sandbox = agent_sandbox::kDangerFullAccess,
                            .threadId = threadToResume});
      co_await std::move(resuming);
    } catch (const AgentThreadNotFoundException&) {
      missing = true;
    }
    if (!missing) {
      access.worker().threadId = threadToResume;
      // Makes implementSourceTurns ask for the worker prompt of a resumed conversation.
      access.worker().threadResumed = true;
      access.worker().threadInstructionsCurrent = true;
      access.worker().threadReady = true;
      co_return;
    }
  }
  const RivuWorkTierAssignment& assignment = workTierAssignment(access);
  QCoro::Task<std::string> starting = client->startThread(
      AgentThreadStart{.developerInstructions = threadInstructions(access.state()),
                       .tools = FoundationWorkerTools::specificationsFor(owns),
                       .model = assignment.model,
                       .toolHandler = workerToolHandler(weak),
                       .reasoningEffort = assignment.reasoning,
                       .workingDirectory = prepared.ticketLane.sourceDirectory(),
                       .sandbox = agent_sandbox::kDangerFullAccess,
                       .serviceTier = serviceTierOf(access.state())});
  const std::string threadId = co_await std::move(starting);
  // Recorded before the thread is named, so an error while naming it does not lose the id.
  access.worker().threadId = threadId;
  access.worker().threadInstructionsCurrent = true;
  access.worker().threadReady = true;
  QCoro::Task<void> naming =
      client->setThreadName(FoundationRunText::threadName(state.context), threadId);
  co_await std::move(naming);
}

QCoro::Task<void> FoundationWorkerTurns::ensureAgentThread(Run access,
                                                           FoundationPreparedRun prepared) {
  const FoundationActiveRunState& state = access.state();
  // All three must hold; a known thread with outdated instructions goes through startAgentThread,
  // which may resume it.
  if (state.worker.threadId && state.worker.threadInstructionsCurrent && state.worker.threadReady)
    co_return;
  co_await startAgentThread(access, std::move(prepared), true);
}

QCoro::Task<std::optional<RivuRunCheckpoint>> FoundationWorkerTurns::implementSourceTurns(
    Run access, bool requireFirstTurn, FoundationPreparedRun prepared) {
  // Keeps this object alive across the suspensions below, even if the caller lets go of it.
  const auto self = shared_from_this();
  const FoundationActiveRunState& state = access.state();
  // Holds the checkpoint of the last good or interrupted turn. It stays empty when no turn was
  // needed, and the failure paths return nothing instead.
  std::optional<RivuRunCheckpoint> result;
  while (true) {
    if (state.isFinishedOrStopping()) co_return result;
    // Renewed before the pending instruction is read, so that one which arrived with the renewal
    // is seen in this round.
    co_await access.renewCurrentLease();
    const std::optional<SteeringInstruction> pending = pendingSteeringInstruction(access.state());
    // The normal way out: the first turn is done or was not required, and no instruction waits.
    if (!pending && !requireFirstTurn) co_return result;
    // An instruction meant for another provider is not run here; the run is released for the
    // hand-off. An unset or blank provider means the current one will do.
    if (pending && state.claim.lease.steeringProvider &&
        !text::trim(*state.claim.lease.steeringProvider).empty() &&
        text::trim(*state.claim.lease.steeringProvider) != access.services().client->backend()) {
      co_await m_services.release(access, kProviderHandOff);
      co_return result;
    }
    co_await ensureAgentThread(access, prepared);
    // Set before the window opens, so that the instruction this turn carries cannot interrupt its
    // own turn.
    access.worker().appliedSteeringInstructionId =
        pending ? std::optional<std::string>(pending->id) : std::nullopt;
    access.worker().steeringInterruptionInstructionId.reset();
    access.worker().steeringWindowOpen = true;
    const FoundationRunContext current = workerContext(access.state());
    const std::string prompt =
        pending ? FoundationRunText::steeringPrompt(current, pending->instruction,
                                                    pending->mergeWhenReady)
                : FoundationRunText::workerPrompt(current, state.worker.threadResumed);
    FoundationAgentTurnResult turn;
    std::exception_ptr turnFailure;
    try {
      turn = co_await runWorkerTurn(access, prepared, prompt);
    } catch (...) {
      // Held back so that the steering window also closes after a failure; it is rethrown right
      // after.
      turnFailure = std::current_exception();
    }
    access.worker().steeringWindowOpen = false;
    if (turnFailure) std::rethrow_exception(turnFailure);
    // True only for a different instruction: while "a" is being applied, an interruption for "b"
    // counts. In a turn without an instruction, any interruption does.
    const bool interrupted =
        state.worker.steeringInterruptionInstructionId &&
        state.worker.steeringInterruptionInstructionId != state.worker.appliedSteeringInstructionId;
    // Copied before the reset below, since the checkpoint still needs it.
    const std::optional<std::string> applied = state.worker.appliedSteeringInstructionId;
    access.worker().steeringInterruptionInstructionId.reset();
    access.worker().appliedSteeringInstructionId.reset();
    if (state.stopRequested()) {
      // Waits until the stop is complete, so the caller does not go on while the run is still
      // being closed.
      co_await state.end.settled();
      co_return std::nullopt;
    }
    const bool ready = state.worker.workerOutcome && state.worker.workerOutcome->isReady();
    // Asked again here although the finish tool checks it as well; a turn that is not ready fails
    // for its own reason.
    const std::optional<std::string> blocker =
        ready ? access.projectConfigurationBlocker() : std::nullopt;
    // An interrupted turn is saved whatever its status or outcome, because the newer instruction
    // continues from its partial work.
    if ((turn.status == "completed" && ready && !blocker) || interrupted) {
      // A turn that did not complete leaves its instruction unacknowledged, so it is not recorded
      // as applied.
      const std::optional<std::string> acknowledged =
          turn.status == "completed" ? applied : std::nullopt;
      result = co_await checkpointTurn(access, turn, prepared, interrupted, applied, acknowledged);
      // From now on the loop continues only for a pending instruction, so the first prompt is not
      // sent twice.
      requireFirstTurn = false;
      continue;
    }
    co_await checkpointAndFailTurn(access, turn, blocker);
    co_return std::nullopt;
  }
}

QCoro::Task<RivuRunCheckpoint> FoundationWorkerTurns::checkpointTurn(
    Run access, FoundationAgentTurnResult turn, FoundationPreparedRun prepared, bool interrupted,
    std::optional<std::string> applied, std::optional<std::string> acknowledged) {
  const FoundationActiveRunState& state = access.state();
  std::string summary = text::trim(turn.text);
  if (summary.empty()) {
    // Used when the provider left no text. The interruption is named first, even if the turn was
    // also applying an instruction.
    summary = interrupted ? "The Worker preserved its partial source changes before applying "
                            "a newer project instruction."
              : applied   ? "The Worker applied the project intervention."
                          : "The provider finished its source-editing turn.";
  }
  // Packs the transcript with the summary, so the checkpoint carries both in one string.
  access.worker().workerSummary =
      RivuRunHandoff::encodeWorkerSummary(summary, state.worker.lastWorkTranscript.value_or(""));
  // The interruption decides first, since validation has to wait for the newer instruction; after
  // that, a remote connection decides who integrates the candidate.
  const std::string nextAction =
      interrupted ? "Apply the latest project instruction in this same ticket worktree."
      : prepared.remoteConnected
          ? "Validate the exact candidate in the warm lane, then ask the server to verify "
            "GitHub policy and integrate it."
          : "Validate the exact candidate in the warm lane, capture required proof, then "
            "squash it into this Mac's managed default branch.";
  co_return co_await checkpoint(access, nextAction, state.worker.workerSummary,
                                std::move(acknowledged));
}

QCoro::Task<void> FoundationWorkerTurns::checkpointAndFailTurn(Run access,
                                                               FoundationAgentTurnResult turn,
                                                               std::optional<std::string> blocker) {
  const FoundationActiveRunState& state = access.state();
  const std::string summary = text::trim(turn.text).empty()
                                  ? "The provider turn ended with status " + turn.status + "."
                                  : text::trim(turn.text);
  access.worker().workerSummary =
      RivuRunHandoff::encodeWorkerSummary(summary, state.worker.lastWorkTranscript.value_or(""));
  // The same three cases, in the same order, choose the error passed to failRun below, so the two
  // must be changed together.
  const std::string nextAction =
      blocker ? "Apply the ticket-owned project configuration change, then report the source "
                "outcome again."
      : turn.status == "completed"
          ? "Continue from the saved source, resolve the recorded remaining requirements, then "
            "report readiness for coordinator validation without repeating completed work."
          : "Retry from the checkpoint after resolving the provider failure.";
  // Saved before the run is failed, so that a retry finds the work and its next step. No
  // instruction is acknowledged.
  co_await checkpoint(access, nextAction, state.worker.workerSummary, std::nullopt);
  // A stop may arrive while the checkpoint is being written; the run then ends as stopped and is
  // not failed as well.
  if (state.stopRequested()) {
    co_await state.end.settled();
    co_return;
  }
  // An owed configuration change is named before the turn's status, because a blocker exists only
  // when the worker did report ready.
  if (blocker) {
    co_await access.failRun("project_configuration_unapplied",
                            "The ticket reported ready while it still owes a project "
                            "configuration change: " +
                                *blocker + ".");
  } else if (turn.status == "completed") {
    co_await access.failRun("worker_outcome_not_ready", workerReadinessFailure(access.state()));
  } else {
    // The provider's own code and message are used where it gave them.
    co_await access.failRun(turn.errorCode.value_or("provider_turn_failed"),
                            turn.error.value_or("The coding provider ended the turn with "
                                                "status " +
                                                turn.status + "."));
  }
}

QCoro::Task<FoundationAgentTurnResult> FoundationWorkerTurns::runWorkerTurn(
    Run access, FoundationPreparedRun prepared, std::string prompt) {
  const auto self = shared_from_this();
  const FoundationActiveRunState& state = access.state();
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    std::exception_ptr lost;
    std::optional<FoundationAgentTurnResult> result;
    try {
      if (attempt > 0) {
        co_await workerPause(*access.services().clock, kReconnectionStep * attempt,
                             state.end.settled());
        // The pause may have been cut short by the run settling, so authority is checked before
        // anything is sent to the provider.
        access.assertDeliveryAuthority();
        co_await restoreWorkerConnection(access, prepared);
      }
      result = co_await runWorkerTurnOnce(access, prepared, prompt, true, true);
      // A disconnected result is thrown, so that it takes the same path as a connection error. The
      // inactivity code is left out because it is handled further down.
      if (result->errorCode != kInactivityCode && result->status == "disconnected") {
        throw AgentConnectionException(result->error);
      }
    } catch (const AgentConnectionException&) {
      lost = std::current_exception();
    }
    // Handled outside the catch block, since co_await is not allowed inside a handler.
    if (lost) {
      if (state.isFinishedOrStopping()) throw FoundationRunControlHandled{};
      // Disposed before the pause, so that the monitor of the lost turn no longer reacts to
      // events.
      if (state.worker.turnMonitor) state.worker.turnMonitor->dispose();
      if (attempt + 1 >= kTurnAttempts) std::rethrow_exception(lost);
      // Saves the lost turn's messages now, because the next attempt installs a new history.
      co_await flushWorkerHistory(access);
      co_await access.announceProgress(
          "provider-reconnecting",
          "The AI connection dropped. Reconnecting to continue the saved work.");
      continue;
    }
    // Other results, failed ones included, go back without a retry; the caller decides what they
    // mean.
    if (result->errorCode != kInactivityCode) co_return *result;
    // The provider stopped answering and its process was ended: keep what it did.
    if (state.worker.steeringInterruptionInstructionId) co_return *result;
    access.assertDeliveryAuthority();
    const std::string text = text::trim(result->text);
    access.worker().workerSummary = RivuRunHandoff::encodeWorkerSummary(
        text.empty() ? "The provider stopped responding; partial work is preserved." : text,
        state.worker.lastWorkTranscript.value_or(""));
    // Also written on the last attempt, so the partial work is saved before the timed-out result
    // is returned.
    co_await checkpoint(access,
                        "Continue the saved work in the same provider conversation after its "
                        "unresponsive process was stopped.",
                        state.worker.workerSummary, std::nullopt);
    if (attempt + 1 >= kTurnAttempts) co_return *result;
    co_await access.announceProgress("provider-reconnecting",
                                     "The AI stopped responding. Resuming from the saved work.");
  }
  // The last attempt returns or throws, so the loop does not end normally; this line closes the
  // function's remaining path.
  throw PlatformStateError("The worker turn ran out of attempts.");
}

QCoro::Task<void> FoundationWorkerTurns::restoreWorkerConnection(Run access,
                                                                 FoundationPreparedRun prepared) {
  const FoundationActiveRunState& state = access.state();
  const std::shared_ptr<AgentClient> client = access.services().client;
  // The client is initialized before the thread is resumed or queried on it. Authority is checked
  // again afterwards, since the run may have lost it meanwhile.
  co_await client->initialize();
  access.assertDeliveryAuthority();
  // Without a thread there is nothing to resume; runWorkerTurnOnce then continues from the state
  // as it stands.
  if (!state.worker.threadId) co_return;
  const std::string threadId = *state.worker.threadId;
  bool missing = false;
  try {
    QCoro::Task<void> resuming = client->resumeThread(AgentThreadResume{
        .developerInstructions = threadInstructions(access.state()),
        .tools = FoundationWorkerTools::specificationsFor(ownsProjectConfiguration(access.state())),
        .toolHandler = workerToolHandler(access.weak()),
        .workingDirectory = prepared.ticketLane.sourceDirectory(),
        .sandbox = agent_sandbox::kDangerFullAccess,
        .threadId = threadId});
    co_await std::move(resuming);
  } catch (const AgentThreadNotFoundException&) {
    missing = true;
  }
  if (missing) {
    // Passing false skips the resume branch, because this thread was just reported as not found. A
    // new thread has no running turn to wait for either.
    co_await startAgentThread(access, std::move(prepared), false);
    co_return;
  }
  access.assertDeliveryAuthority();
  const std::optional<std::string> active = co_await client->activeTurnId(threadId);
  if (!active) co_return;
  // The turn still running on the provider ends (or its process does) before a new one starts.
  auto ended = std::make_shared<Completer<bool>>();  // true: the process exited
  // Listening starts before the interruption is sent, so the event that ends the turn cannot slip
  // by.
  StreamSubscription subscription = client->events().listen(
      [ended, threadId, turnId = *active](const AgentEvent& event) {
        if (event.method == "process/exited") ended->tryComplete(true);
        if (event.method != "turn/completed" || !event.params.is_object()) return;
        const std::string thread = event.params.value("threadId", std::string());
        std::string turn = event.params.value("turnId", std::string());
        // The turn id may stand at the top or inside a turn object: params with turn {"id": "u"}
        // and no turnId give "u".
        if (turn.empty() && event.params.contains("turn") && event.params["turn"].is_object()) {
          turn = event.params["turn"].value("id", std::string());
        }
        // The end of another thread or another turn does not end this wait.
        if (thread == threadId && turn == turnId) ended->tryComplete(false);
      });
  // Ends the wait with an error if neither the turn's end nor the process exit arrives within the
  // limit.
  const std::unique_ptr<Timer> limit = access.services().clock->singleShot(
      kActiveTurnWait,
      [ended] { ended->tryCompleteError(std::make_exception_ptr(TimedOut(kActiveTurnWait))); });
  std::exception_ptr failure;
  bool exited = false;
  try {
    co_await client->interruptTurn(threadId);
    // Asks once more, in case the turn ended before the listener was in place and its event was
    // therefore not seen.
    if (!co_await client->activeTurnId(threadId)) ended->tryComplete(false);
    exited = co_await ended->future();
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success and failure alike, because the error is caught first and rethrown only
  // below.
  subscription.cancel();
  if (failure) std::rethrow_exception(failure);
  // runWorkerTurn calls this method inside its try, so the exit counts as a lost connection and
  // uses up one attempt.
  if (exited) throw AgentConnectionException();
  access.assertDeliveryAuthority();
}

QCoro::Task<FoundationAgentTurnResult> FoundationWorkerTurns::runWorkerTurnOnce(
    Run access, FoundationPreparedRun prepared, std::string prompt, bool retryMissingOutcome,
    bool replaceMissingThread) {
  // Each of the two flags allows one repeat through recursion, and the repeat passes its own flag
  // as false. One call therefore leads to at most two further ones.
  const auto self = shared_from_this();
  const FoundationActiveRunState& state = access.state();
  const std::shared_ptr<AgentClient> client = access.services().client;
  if (!state.worker.threadReady) co_await ensureAgentThread(access, prepared);
  // Cleared so that a report from an earlier turn cannot count for this one; the check for a
  // missing outcome below relies on it.
  access.worker().workerOutcome.reset();
  // Stays false until the client calls the turn authority, so no interruption is sent before the
  // turn has begun.
  access.worker().turnActive = false;
  // Lets an earlier interruption finish first; otherwise it could hit the turn about to start on
  // the same thread.
  if (state.worker.steeringInterruption) co_await waitForSteeringInterruption(access);
  if (state.claim.phase != RivuRunPhase::working) {
    co_await access.renewPhase(RivuRunPhase::working, FoundationActiveRunExecutor::kWorkingStep);
  }
  if (!state.worker.threadId) throw PlatformStateError("The Worker thread has not been created.");
  const std::string threadId = *state.worker.threadId;
  registerWorkerUsage(access, threadId);
  // The monitor of the previous turn is disposed before a new one listens to the same thread.
  if (state.worker.turnMonitor) state.worker.turnMonitor->dispose();
  access.worker().lastWorkTranscript.reset();
  access.worker().lastTurnResponse.reset();
  // A new history for each turn; the caller has flushed or given up the earlier one by now.
  access.worker().turnHistory = workerTurnHistory(access);
  const std::weak_ptr<FoundationActiveRunExecutor> weak = access.weak();
  // Started before the turn, so that no event of the turn is missed.
  auto monitor =
      std::make_shared<FoundationAgentTurnMonitor>(client, workerMonitorCallbacks(weak), threadId);
  // Published in the state, so that runWorkerTurn can dispose it when the connection is lost.
  access.worker().turnMonitor = monitor;
  access.worker().lastTurnResult.reset();
  access.worker().turnActive = false;
  access.queueTicketRuntime("thinking", "");
  const Future<FoundationAgentTurnResult> monitored = monitor->start();

  // Loaded after the monitor started, so the connection may drop during these requests; the test
  // before startTurn looks for that.
  const WorkerSourceHistory history = co_await sourceInstructionContext(access);
  const std::string validation = validationContext(access.state(), prepared);
  const std::string delivery = configuredDeliveryInstructions(access.state());
  // The task comes first, then the history, the validation context, the finish rule and the
  // delivery actions.
  const std::string input = prompt + FoundationRunText::fixed(Fixed::historyHeading) +
                            history.text + "\n\n" + validation + "\n\n" +
                            FoundationRunText::fixed(Fixed::finishRule) + "\n\n" + delivery;
  bool threadMissing = false;
  try {
    // A monitor that already reported a disconnect would yield nothing for a new turn, so the loss
    // is raised before the turn is sent.
    if (monitored.isDone() && !monitored.hasError() && monitored.result().status == "disconnected") {
      throw AgentConnectionException(monitored.result().error);
    }
    access.assertDeliveryAuthority();
    QCoro::Task<void> turning =
        client->startTurn(workerTurnStart(access, threadId, history.images, input, validation));
    co_await std::move(turning);
  } catch (const AgentThreadNotFoundException&) {
    // A second missing thread, after the replacement, is passed on to the caller instead of being
    // replaced again.
    if (!replaceMissingThread) throw;
    threadMissing = true;
  }
  if (threadMissing) {
    monitor->dispose();
    // Cleared only if it is still this turn's monitor, so that one put there by others would stay.
    if (state.worker.turnMonitor == monitor) access.worker().turnMonitor.reset();
    access.worker().threadId.reset();
    co_await startAgentThread(access, prepared, false);
    // The note is added to the prompt because the new thread does not hold the earlier
    // conversation. The flag is now false, so the replacement happens once.
    co_return co_await runWorkerTurnOnce(access, std::move(prepared),
                                         prompt + FoundationRunText::fixed(Fixed::freshThreadNote),
                                         retryMissingOutcome, false);
  }
  // startTurn has no result of its own; the end of the turn arrives through the monitor.
  const FoundationAgentTurnResult result = co_await monitored;
  monitor->dispose();
  // Saved before the result is examined, so the messages are sent even when the paths below throw
  // or start another turn.
  if (!state.stopRequested()) co_await flushWorkerHistory(access);
  recordTurnResult(access.worker(), *monitor, result);
  if (result.status != "completed") {
    // Falls back to the turn's text when the provider gave no error message.
    const std::string failure = result.error.value_or(result.text);
    // When the recovery takes the failure over, this call unwinds and the turn's result is not
    // used. Otherwise the failed result is returned as usual.
    if (co_await access.recoverProviderFailure(
            std::make_exception_ptr(PlatformStateError(failure)))) {
      throw FoundationRunControlHandled{};
    }
  }
  // The worker ended without calling the finish tool, so it is asked once more, on the same
  // thread. This is skipped when a newer instruction interrupted the turn, because that
  // instruction brings the next turn itself.
  if (result.status == "completed" && !state.worker.workerOutcome && retryMissingOutcome &&
      !state.isFinishedOrStopping() && !state.worker.steeringInterruptionInstructionId) {
    co_return co_await runWorkerTurnOnce(access, std::move(prepared),
                                         FoundationRunText::fixed(Fixed::missingOutcomePrompt),
                                         false, replaceMissingThread);
  }
  if (!state.isFinishedOrStopping()) {
    // Replaces the "thinking" or "typing" activity of the finished turn, while the last visible
    // text stays on display.
    access.queueTicketRuntime("working", access.visibleWorkerRuntimeFragment());
  }
  co_return result;
}

}  // namespace trevix
