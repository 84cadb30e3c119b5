/*
 * Builds the callbacks through which a worker's tools act on a run, and carries out what they ask:
 * accepting an outcome, checking delivery actions and the Preview declaration, changing the
 * project configuration, drafting a ticket or controlling one. The callbacks hold the executor
 * weakly, lock it when called and mostly go back in through its workerActions(). Results are
 * shared through the executor's state: the configuration callbacks record a result or a rejection
 * there, and projectConfigurationBlocker reads both back. Methods that reach a gateway or the
 * Preview assert delivery authority before anything else.
 */
#include "agents/runs/foundation_run_worker_actions.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_delivery_actions.h"
#include "agents/runs/foundation_project_configuration.h"
#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/conversation_tool_arguments.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "base/async/launch.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace trevix {

namespace {

// For conversation and configuration calls that find the executor gone. It only builds the
// exception; the caller throws it.
PlatformStateError leaseEnded() {
  return PlatformStateError("The fenced run lease is no longer valid.");
}

// Serves two cases: the executor no longer exists, or it exists but its state is finished or
// stopping.
PlatformStateError executionStopped() {
  return PlatformStateError("This source execution is stopped; no outcome was accepted.");
}

// The shared conversation tools, wired to the run's ticket actions; none without the gateways.
std::shared_ptr<FoundationMainChatTools> runConversationTools(
    FoundationActiveRunExecutor& executor) {
  const FoundationRunServices& services = executor.services();
  if (!services.foundationGateway || !services.conversationGateway) return nullptr;
  // A strong pointer here would let the tools keep the executor alive for as long as they exist
  // themselves.
  const std::weak_ptr<FoundationActiveRunExecutor> weak = executor.weak_from_this();
  const FoundationRunContext& context = executor.state().context;
  return std::make_shared<FoundationMainChatTools>(FoundationMainChatToolsSetup{
      .foundation = services.foundationGateway,
      .conversations = services.conversationGateway,
      .organizationId = context.run.organizationId,
      .projectId = context.run.projectId,
      // The actions hold the executor while they run (tasks their callers await).
      .routeAction = [weak](Value arguments) -> QCoro::Task<Value> {
        const auto self = weak.lock();
        if (!self) throw leaseEnded();
        // This lambda is no coroutine, so its lock ends on return. QCoro tasks start at once, so
        // the called method has taken its own shared pointer by then.
        return self->workerActions().applyProjectTicketAction(std::move(arguments));
      },
      .controlTicket = [weak](Value arguments) -> QCoro::Task<Value> {
        const auto self = weak.lock();
        if (!self) throw leaseEnded();
        return self->workerActions().controlProjectTicket(std::move(arguments));
      }});
}

}  // namespace

FoundationRunWorkerActions::FoundationRunWorkerActions(FoundationActiveRunExecutor& executor)
    : m_executor(executor) {}

// Needs a prepared run, and refuses the whole list if one id is unknown. A run without a catalog
// is checked against an empty one.
void FoundationRunWorkerActions::validateRequiredDeliveryActionIds(
    const std::vector<std::string>& ids) const {
  const FoundationActiveRunState& state = m_executor.state();
  if (!state.lane.preparedRun) throw PlatformStateError("Source work is not prepared.");
  const std::vector<std::string> unknown = FoundationDeliveryActions::unknownActionIds(
      state.delivery.deliveryActions.value_or(Value::array()), ids);
  if (unknown.empty()) return;
  std::string named;
  // The separator goes before each id but the first: "a" and "b" become "a, b".
  for (const std::string& id : unknown) named += (named.empty() ? "" : ", ") + id;
  throw PlatformStateError("Unknown configured delivery actions: " + named +
                           ". Use the available catalog; do not invent action IDs.");
}

// Stores the outcome for the run, replacing one accepted earlier. The check comes first, so a run
// that is finished or stopping keeps the outcome it had.
void FoundationRunWorkerActions::acceptOutcome(FoundationWorkerOutcome outcome) {
  if (m_executor.state().isFinishedOrStopping()) throw executionStopped();
  m_executor.state().worker.workerOutcome = std::move(outcome);
}

// Gathers the hooks that every run gets, then lets addConfigurationHooks add its three when the
// run qualifies. The conversation tools may be null.
FoundationWorkerTools::Hooks FoundationRunWorkerActions::workerToolHooks() {
  const std::weak_ptr<FoundationActiveRunExecutor> weak = m_executor.weak_from_this();
  FoundationWorkerTools::Hooks hooks{
      .conversationTools = runConversationTools(m_executor),
      .acceptOutcome =
          [weak](FoundationWorkerOutcome outcome) {
            const auto self = weak.lock();
            if (!self) throw executionStopped();
            self->workerActions().acceptOutcome(std::move(outcome));
          },
      .validateDeliveryActionIds = [weak](std::vector<std::string> ids) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw executionStopped();
        // Runs inside a coroutine, so a refusal is held in the task and thrown again where the
        // caller awaits it.
        self->workerActions().validateRequiredDeliveryActionIds(ids);
        co_return;
      },
      .confirmReadiness = [weak]() -> QCoro::Task<void> {
        const auto self = weak.lock();
        // With no executor left, or while local edits are being preserved, the Preview declaration
        // is not checked and no error is raised. The null test must come first, as the second one
        // reads through the pointer.
        if (!self || self->state().lane.preservingLocalEdits) return endedTask();
        if (!self->state().lane.preparedRun) {
          // Leaves at the call itself rather than at the await, since this lambda returns a task
          // without being a coroutine.
          throw PlatformStateError("The source lane is not prepared for readiness.");
        }
        return self->workerActions().validatePreviewDeclaration(
            self->state().lane.preparedRun->ticketLane);
      },
      .configurationBlocker = [weak]() -> std::optional<std::string> {
        const auto self = weak.lock();
        // An empty result means that nothing blocks, which is also the answer once the executor is
        // gone.
        return self ? self->workerActions().projectConfigurationBlocker() : std::nullopt;
      }};
  addConfigurationHooks(hooks);
  return hooks;
}

void FoundationRunWorkerActions::addConfigurationHooks(FoundationWorkerTools::Hooks& hooks) {
  const FoundationRunServices& services = m_executor.services();
  // The run must own its project configuration and have all three services; otherwise the three
  // hooks stay unset.
  if (!FoundationWorkerTurns::ownsProjectConfiguration(m_executor.state()) ||
      !services.foundationGateway || !services.repositoryAttachments || !services.runner) {
    return;
  }
  const std::weak_ptr<FoundationActiveRunExecutor> weak = m_executor.weak_from_this();
  hooks.applyConfiguration =
      [weak](Value arguments) -> QCoro::Task<FoundationProjectConfigurationResult> {
    // Both live outside the block below because apply() still uses them after the executor has
    // been let go. The block drops the strong pointer before the await, so a slow change does not
    // keep the executor alive.
    std::optional<FoundationProjectConfigurationService> service;
    std::optional<FoundationProjectConfigurationRequest> request;
    {
      // The captured pointer belongs to the lambda object, not to the coroutine's frame, so it is
      // read only here, before the first suspension.
      const auto self = weak.lock();
      if (!self) throw leaseEnded();
      self->assertDeliveryAuthority();
      const FoundationActiveRunState& state = self->state();
      const FoundationRunContext& context = state.context;
      request = FoundationProjectConfigurationRequest::fromMap(arguments, context.run.projectId);
      const std::optional<FoundationPreparedRun>& prepared = state.lane.preparedRun;
      // Without a prepared lane the directory is left empty instead of failing here. The ticket
      // text is the title, a line break and the description.
      service.emplace(FoundationProjectConfigurationService::Setup{
          .foundation = self->services().foundationGateway,
          .attachments = self->services().repositoryAttachments,
          .runner = self->services().runner,
          .organizationId = context.run.organizationId,
          .projectId = context.run.projectId,
          .repositoryId = context.repository.id,
          .ticketText = context.ticket.ticket.title + "\n" + context.ticket.ticket.description,
          .laneDirectory = prepared
                               ? std::optional<std::string>(prepared->ticketLane.sourceDirectory())
                               : std::nullopt,
          .now = self->services().clock->now().toIso8601()});
    }
    co_return co_await service->apply(std::move(*request));
  };
  hooks.configurationApplied = [weak](FoundationProjectConfigurationResult result) {
    const auto self = weak.lock();
    if (!self) return;
    FoundationRunConfigurationState& configuration = self->state().configuration;
    // The result is stored before the announcement is launched, and nothing waits for the
    // announcement, so the blocker is lifted however the announcement ends.
    configuration.projectConfigurationResult = result.toMap();
    configuration.projectConfigurationRejection.reset();
    launch(self->liveOutput().announceProjectConfiguration(result.audit()),
           "announce a project configuration change");
  };
  // Keeps the refusal as text until a later rejection replaces it or a success clears it. If a
  // result is already stored, projectConfigurationBlocker ignores the rejection.
  hooks.configurationRejected = [weak](std::optional<Value> arguments, std::exception_ptr error) {
    if (const auto self = weak.lock()) {
      self->state().configuration.projectConfigurationRejection =
          FoundationProjectConfigurationRequest::describeRejection(
              arguments, error, self->state().context.run.projectId);
    }
  };
}

// Returns normally when the declaration can be read, and throws a repair instruction when its
// format is wrong. The lane is taken by value, so the coroutine has its own copy while it waits.
// Without a Preview service only the authority checks remain.
QCoro::Task<void> FoundationRunWorkerActions::validatePreviewDeclaration(
    RivuRepositoryLaneDescriptor lane) {
  // Never read again, but it keeps the executor behind m_executor alive across the await.
  const auto self = m_executor.shared_from_this();
  m_executor.assertDeliveryAuthority();
  if (const std::shared_ptr<AgentPreviewAccess> preview = m_executor.services().preview) {
    const FoundationRunContext& context = m_executor.state().context;
    const std::string root =
        RivuRepositoryAttachmentsImpl::normalizeProjectRoot(context.project.pathInRepository);
    const std::filesystem::path laneDirectory(lane.sourceDirectory());
    // A root of "." means the lane directory itself; otherwise lane "/w/t" with root "apps/web"
    // gives "/w/t/apps/web".
    const std::string folder =
        root == "." ? laneDirectory.string() : (laneDirectory / root).string();
    std::optional<std::string> invalid;
    try {
      QCoro::Task<std::optional<std::vector<Value>>> reading = preview->readDeclaredSurfaces(
          context.run.organizationId, folder, context.run.projectId, context.repository.id);
      // The surfaces themselves are dropped: what counts is whether reading them throws, so an
      // empty optional passes too.
      co_await std::move(reading);
    } catch (const Error& error) {
      // Only a format error is something the worker can repair in the source; other errors go on
      // unchanged.
      if (error.code() != "format_error") throw;
      invalid = error.message();
    }
    if (invalid) {
      throw RivuPlatformFoundationException(
          "candidate_source_invalid",
          "Repair trevix_rivu_previews.json in the selected project root: " + *invalid +
              " Use schemaVersion 1 and exactly one surface with id, name, adapterKey, rootPath "
              "and presentation. For web, configure the actual developmentExecutable, "
              "developmentArguments and a loopback localUrl such as http://127.0.0.1:0. Bind the "
              "server to TREVIX_PREVIEW_HOST/TREVIX_PREVIEW_PORT or the supplied "
              "{trevixHost}/{trevixPort} argument placeholders. Repair the source before "
              "reporting ready; the coordinator will verify startup.");
    }
  }
  // Authority may have been lost during the await, so the first check does not cover this point.
  m_executor.assertDeliveryAuthority();
}

// Gives the reason why the configuration still holds the run back, or nothing. Before an attempt
// it is the standing text below, after a refusal the stored rejection, and after a success empty.
// Runs that are resolving publication conflicts or do not own the configuration are not held back.
std::optional<std::string> FoundationRunWorkerActions::projectConfigurationBlocker() const {
  const FoundationActiveRunState& state = m_executor.state();
  if (state.lane.resolvingPublicationConflicts ||
      !FoundationWorkerTurns::ownsProjectConfiguration(state) ||
      state.configuration.projectConfigurationResult) {
    return std::nullopt;
  }
  return state.configuration.projectConfigurationRejection.value_or(
      "the project configuration change named in this ticket's accepted scope has not been "
      "applied");
}

// Sends a steering request on to controlProjectTicket and turns the two other accepted
// dispositions into a ticket draft. Everything is validated before the gateway is called, so a
// refused request creates nothing.
QCoro::Task<Value> FoundationRunWorkerActions::applyProjectTicketAction(Value arguments) {
  const auto self = m_executor.shared_from_this();
  m_executor.assertDeliveryAuthority();
  // A missing disposition becomes null, matches none of the accepted texts and is refused below.
  const Value disposition = arguments.value("disposition", Value());
  if (disposition == Value("ticketSteering")) {
    // Translates to the names controlProjectTicket reads: "ticketId" becomes "ticket", and the
    // action is fixed to "steer". That method makes its own check for pending direction, as this
    // path leaves before the one below.
    Value steering{
        {"ticket", conversation_tool::requiredText(arguments, "ticketId")},
        {"action", "steer"},
        {"directive_quote", conversation_tool::requiredText(arguments, "directive_quote")},
        {"instruction", conversation_tool::requiredText(arguments, "instruction")}};
    co_return co_await controlProjectTicket(std::move(steering));
  }
  if (disposition != Value("conversationOnly") && disposition != Value("createTicket")) {
    throw PlatformStateError("Use ticket controls for administration and proposals for new work.");
  }
  // An explicit null counts as no proposal id; any other value is refused, as this path only makes
  // new drafts.
  if (arguments.contains("proposalId") && !arguments.at("proposalId").is_null()) {
    throw PlatformStateError("Revise a pending proposal from its conversation.");
  }
  if (m_executor.state().worker.steeringInterruption) {
    throw PlatformStateError("New ticket direction is pending; retry with that direction.");
  }
  const std::string title = conversation_tool::requiredText(arguments, "ticketTitle");
  const std::string description =
      conversation_tool::requiredText(arguments, "ticketDescription");
  const std::string tier = conversation_tool::requiredText(arguments, "ticketWorkTier");
  // The match is exact, so "Simple" is refused.
  if (tier != "simple" && tier != "normal" && tier != "complex") {
    throw Error("format_error", "The ticket work tier is invalid.");
  }
  std::vector<std::string> capabilities;
  // An absent or null entry leaves the list empty, and an empty array passes as well. Checking
  // each element first means the conversion below meets nothing but texts.
  if (const auto listed = arguments.find("ticketHostCapabilities");
      listed != arguments.end() && !listed->is_null()) {
    if (!listed->is_array() || !std::all_of(listed->begin(), listed->end(),
                                            [](const Value& v) { return v.is_string(); })) {
      throw Error("format_error", "ticketHostCapabilities must be a list of texts.");
    }
    capabilities = listed->get<std::vector<std::string>>();
  }
  const RivuFoundationTicket& current = m_executor.state().context.ticket;
  // The draft inherits the current ticket's images, excerpt and merge policy, with review when no
  // policy is set. For run "r1" at scope revision 3 the key is "run-proposal:r1:3", so it changes
  // when the scope does.
  QCoro::Task<RivuTicketDraft> drafting =
      m_executor.services().foundationGateway->createTicketDraft(RivuTicketDraftRequest{
          .title = title,
          .description = description,
          .organizationId = m_executor.state().claim.lease.organizationId,
          .projectId = m_executor.state().claim.lease.projectId,
          .mergePolicy = current.ticket.mergePolicy.value_or(RivuMergePolicy::review),
          .idempotencyKey = "run-proposal:" + m_executor.state().claim.lease.runId + ":" +
                            std::to_string(m_executor.state().sourceScopeRevision()),
          .requestedHostCapabilities = std::move(capabilities),
          .requestImages = current.ticket.requestImages,
          .requestExcerpt = current.ticket.requestExcerpt,
          .sourceConversationId = "ticket-" + m_executor.state().claim.lease.ticketId,
          .workTier = tier});
  const RivuTicketDraft draft = co_await std::move(drafting);
  co_return Value{{"accepted", true}, {"proposalId", draft.id}, {"state", "draft"}};
}

// Passes a ticket action to the conversation gateway under this run's identity and lease. It is
// reached both from the tools directly and from the steering branch of applyProjectTicketAction.
QCoro::Task<Value> FoundationRunWorkerActions::controlProjectTicket(Value arguments) {
  const auto self = m_executor.shared_from_this();
  m_executor.assertDeliveryAuthority();
  // Direction that is already waiting for this run goes first; the worker has to decide again in
  // its light.
  if (m_executor.state().worker.steeringInterruption) {
    throw PlatformStateError("New ticket direction is pending; retry with that direction.");
  }
  const std::string action = conversation_tool::requiredText(arguments, "action");
  const std::string ticket = conversation_tool::requiredText(arguments, "ticket");
  const std::string quote = conversation_tool::requiredText(arguments, "directive_quote");
  const std::optional<std::string> instruction =
      conversation_tool::optionalText(arguments, "instruction");
  // Read once, so the key and the request carry the same revision.
  const std::int64_t revision = m_executor.state().sourceScopeRevision();
  // The same arguments at the same revision give the same key, while a changed instruction gives
  // another, as the full arguments are hashed. The digest keeps the key at 75 characters, 11 of
  // prefix and 64 of hex, however long the instruction is.
  const std::string key =
      "run-ticket:" + sha256Hex(Value::array({m_executor.state().context.run.id, revision, ticket,
                                              action, arguments})
                                    .dump());
  // Must come before the gateway is used below. Missing arguments are reported ahead of it, since
  // they were read first.
  if (!m_executor.services().conversationGateway) {
    throw PlatformStateError("Ticket controls are not available to this run.");
  }
  QCoro::Task<Value> controlling = m_executor.services().conversationGateway->controlTicketFromRun(
      m_executor.identity(), m_executor.state().claim.lease,
      RivuRunTicketControlRequest{.action = action,
                                  .directiveQuote = quote,
                                  .idempotencyKey = key,
                                  .instruction = instruction,
                                  .sourceScopeRevision = revision,
                                  .ticket = ticket});
  co_return co_await std::move(controlling);
}

}  // namespace trevix
