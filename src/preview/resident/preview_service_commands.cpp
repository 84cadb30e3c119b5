/*
 * Answers the inspection hook's commands against the preview service. A call enters through
 * answer(), which passes it to runPreviewCommand(): that reads the command's name, builds the
 * exact identity, finds the handler in a static table, awaits it and puts its optional result into
 * the service's snapshot. A failure on that path returns to answer(), which logs it and throws it
 * on as one kind of Error. Some handlers call the bridge directly and cache the description it
 * returns; others go through the service, whose user ticket slots connect queue-user-toggle with a
 * later await-user.
 */
#include "preview/resident/preview_service_commands.h"

#include "base/async/timeout.h"
#include "base/log.h"
#include "base/text.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/resident/preview_service.h"
#include "preview/resident/preview_window_bridge.h"
#include "preview/runtime/preview_engine_frames.h"
#include "shell/preview_entry/preview_instance_configuration.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace trevix {

namespace {

using ServicePointer = std::shared_ptr<PreviewService>;

// What one command gets: the service, the exact identity and every parameter as given.
struct PreviewCommandCall {
  // Shared ownership: the call lives in the handler's coroutine frame, so the service outlasts the
  // handler's waits.
  ServicePointer service;
  PreviewInstanceIdentity identity;
  InspectionParameters parameters;

  std::optional<std::string> parameter(const char* name) const {
    const auto found = parameters.find(name);
    if (found == parameters.end()) return std::nullopt;
    return found->second;
  }
  // The whole trimmed text must be a number that fits 64 bits. from_chars takes no leading plus,
  // so one is dropped first: " +12 " gives 12, while "12x", a blank text and an overflowing number
  // give none, just like a missing parameter.
  std::optional<std::int64_t> integerParameter(const char* name) const {
    const std::optional<std::string> given = parameter(name);
    if (!given) return std::nullopt;
    const std::string trimmed = text::trim(*given);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  }
  std::shared_ptr<PreviewWindowBridge> bridge() const { return service->bridge(); }
};

using CommandResult = std::optional<Value>;
using Command = std::function<QCoro::Task<CommandResult>(PreviewCommandCall call)>;

// The first of the names given with a text that is not blank, trimmed; empty when none is.
std::string identityParameter(const InspectionParameters& parameters,
                              std::initializer_list<const char*> names) {
  // A blank value counts as missing, so the next name gets its turn: a projectId of "  " with a
  // project of "atlas" gives "atlas".
  for (const char* name : names) {
    const auto found = parameters.find(name);
    if (found == parameters.end()) continue;
    std::string trimmed = text::trim(found->second);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// All four parts are required, even for commands that use none of them, such as describe-all,
// because the identity is built before the handler is looked up.
PreviewInstanceIdentity commandIdentity(const InspectionParameters& parameters) {
  const std::string project = identityParameter(parameters, {"projectId", "project"});
  const std::string ticket = identityParameter(parameters, {"ticketLabel", "ticket"});
  const std::string owner = identityParameter(parameters, {"owner"});
  const std::string session = identityParameter(parameters, {"session"});
  if (project.empty() || ticket.empty() || owner.empty() || session.empty()) {
    throw PreviewRecordFormatError(PreviewServiceCommands::kIdentityRequired);
  }
  return PreviewInstanceIdentity(project, ticket, owner, session);
}

// The reference is safe across the wait only while the caller awaits this task at once and keeps
// its own pointer, as the handlers here do. Without frames it returns immediately.
QCoro::Task<void> afterNextServiceFrame(const ServicePointer& service) {
  if (const auto frames = service->services().frames) {
    co_await frames->endOfFrame(PreviewService::kWaitLimit);
  }
}

// Has no result of its own: what reconcile() learned shows in the snapshot's instances and users.
QCoro::Task<CommandResult> describeAllCommand(PreviewCommandCall call) {
  co_await call.service->reconcile();
  co_return std::nullopt;
}

QCoro::Task<CommandResult> agentCreateCommand(PreviewCommandCall call) {
  PreviewService::AgentCreation creation;
  creation.stateLabel =
      call.parameter("stateLabel").value_or(call.parameter("state").value_or(creation.stateLabel));
  creation.sourceRevision = call.parameter("sourceRevision").value_or(creation.sourceRevision);
  // An absent parameter compares unequal to any text, so the preview is shown unless "false" is
  // given, and a failure is simulated only for exactly "configuration".
  creation.show = call.parameter("show") != "false";
  creation.simulateFailure = call.parameter("simulateFailure") == "configuration";
  const PreviewInstanceDescription created =
      co_await call.service->createAgent(call.identity, std::move(creation));
  co_return created.toMap();
}

QCoro::Task<CommandResult> agentConfigureCommand(PreviewCommandCall call) {
  // A revision that is missing or unreadable falls back to 1 and does not fail the command.
  const std::int64_t revision = call.integerParameter("revision").value_or(1);
  PreviewInstanceConfiguration configuration =
      call.service->configurationFor(call.identity, std::nullopt)
          .copyWith(call.parameter("sourceRevision"), call.parameter("state"));
  const PreviewInstanceDescription configured =
      co_await call.bridge()->configure(std::move(configuration), call.identity, revision);
  // Cached before the handler ends, because the snapshot is built right afterwards from the cache.
  call.service->cacheDescription(configured);
  co_return configured.toMap();
}

// A single bridge step on the preview, its answer cached.
Command agentStepCommand(QCoro::Task<PreviewInstanceDescription> (PreviewWindowBridge::*step)(
    PreviewInstanceIdentity) const) {
  // One handler body serves show, focus and close, which share a signature; the captured member
  // pointer picks the step. The local shared pointer keeps the bridge alive until the step has
  // answered.
  return [step](PreviewCommandCall call) -> QCoro::Task<CommandResult> {
    const std::shared_ptr<PreviewWindowBridge> bridge = call.bridge();
    const PreviewInstanceDescription answered = co_await ((*bridge).*step)(call.identity);
    call.service->cacheDescription(answered);
    co_return answered.toMap();
  };
}

// Only reads: the description goes into the result but not into the cache, so the snapshot's
// instances can differ from it. A preview the bridge does not describe gives no result, not an
// error.
QCoro::Task<CommandResult> agentDescribeCommand(PreviewCommandCall call) {
  const std::optional<PreviewInstanceDescription> described =
      co_await call.bridge()->describe(call.identity);
  if (!described) co_return std::nullopt;
  co_return described->toMap();
}

QCoro::Task<CommandResult> agentDisposeCommand(PreviewCommandCall call) {
  const std::optional<std::string> failure = co_await call.service->disposeExact(call.identity);
  // disposeExact() reports failure as a returned text. Throwing it here sends it down the same
  // path as other failed commands, so the caller gets an error and not a snapshot.
  if (failure) throw PreviewStateError(*failure);
  co_return std::nullopt;
}

QCoro::Task<CommandResult> disposeAllCommand(PreviewCommandCall call) {
  // Comes first so that a throw here leaves the ready waiters and the cache as they were.
  co_await call.bridge()->disposeAll();
  call.service->dropReadyWaiters();
  call.service->clearCache();
  co_return std::nullopt;
}

QCoro::Task<CommandResult> queueUserToggleCommand(PreviewCommandCall call) {
  const std::string key = call.identity.userTicketKey();
  // An explicit desiredOpen wins, and anything but exactly "true" means closed. Without it the
  // stored wish is flipped: open becomes closed and the reverse. A user ticket with no wish yet is
  // opened.
  bool desiredOpen = true;
  if (const std::optional<std::string> given = call.parameter("desiredOpen")) {
    desiredOpen = *given == "true";
  } else if (const PreviewUserTicketSlot* slot = call.service->state().findSlot(key);
             slot && slot->intent) {
    desiredOpen = !slot->intent->desiredOpen;
  }
  // The returned future is not awaited, so the command answers while the reconciliation may still
  // run; await-user waits for it. Only project and ticket are passed on, not the owner or session.
  call.service->setUserDesired(call.identity.project(), call.identity.ticket(), desiredOpen,
                               call.integerParameter("revision"));
  // Relies on setUserDesired() having stored the intent under this same key before it returned;
  // otherwise both dereferences would be invalid.
  co_return call.service->userStateSnapshot(*call.service->state().findSlot(key)->intent);
}

QCoro::Task<CommandResult> awaitUserCommand(PreviewCommandCall call) {
  const std::string key = call.identity.userTicketKey();
  if (const PreviewUserTicketSlot* slot = call.service->state().findSlot(key);
      slot && slot->reconciliation) {
    // Copied out of the slot, which may change while this command is suspended.
    const Future<void> running = *slot->reconciliation;
    co_await running;
  }
  // Looked up afresh, since the wait may have let a newer wish in. The intent is then copied so
  // that it no longer depends on the slot.
  const PreviewUserTicketSlot* slot = call.service->state().findSlot(key);
  const std::optional<PreviewUserIntent> intent =
      slot ? slot->intent : std::optional<PreviewUserIntent>();
  // Guards against reporting on another wish than the caller meant: with revision 6 stored and 7
  // expected, the command fails with "reconciled revision 6; expected 7". With no intent the text
  // says null. Without a readable revision parameter this check is skipped.
  if (const std::optional<std::int64_t> expected = call.integerParameter("revision");
      expected && (!intent || intent->revision != *expected)) {
    throw PreviewStateError("User preview reconciled revision " +
                            (intent ? std::to_string(intent->revision) : std::string("null")) +
                            "; expected " + std::to_string(*expected) + ".");
  }
  if (const std::optional<std::string> wanted = call.parameter("desiredOpen");
      wanted && intent && intent->desiredOpen != (*wanted == "true")) {
    throw PreviewStateError("User preview reconciled a different intent.");
  }
  // The answer describes the intent checked above even if a newer one arrives during this wait,
  // but the window's state is read after it.
  co_await afterNextServiceFrame(call.service);
  if (!intent) co_return std::nullopt;
  co_return call.service->userStateSnapshot(*intent);
}

QCoro::Task<CommandResult> selectSourceProjectCommand(PreviewCommandCall call) {
  co_await withTimeout(call.service->clock(), PreviewService::kWaitLimit,
                       call.service->workspaceSignal());
  throw PreviewStateError("The workspace is unavailable.");
}

QCoro::Task<CommandResult> selectSourceTicketCommand(PreviewCommandCall call) {
  co_await withTimeout(call.service->clock(), PreviewService::kWaitLimit,
                       call.service->workspaceSignal());
  co_await afterNextServiceFrame(call.service);
  // Looked up only after both waits, because a slot found earlier could be out of date by now.
  const PreviewUserTicketSlot* slot = call.service->state().findSlot(call.identity.userTicketKey());
  co_return Value{{"selected", false},
                  {"ticketAvailable", slot != nullptr && slot->ticket.has_value()},
                  {"handlerAvailable", false},
                  {"sourceVersion", PreviewInstanceConfiguration::kSourceVersion},
                  {"sourceGeneration", PreviewService::kSourceGeneration}};
}

QCoro::Task<CommandResult> setUserFailureCommand(PreviewCommandCall call) {
  // The first parameter present wins, even when its text is empty: "message" counts only if
  // "failure" is absent.
  const std::string failure = call.parameter("failure").value_or(
      call.parameter("message").value_or("Recoverable preview failure."));
  // Stored before the bridge is asked, so the service keeps the failure even if that call throws.
  // It goes under the user ticket's key, while the check below uses the exact identity's key.
  call.service->setTicketFailure(call.identity.userTicketKey(), failure);
  if (call.service->state().cached(call.identity.key())) {
    const PreviewInstanceDescription answered =
        co_await call.bridge()->setFailure(call.identity, failure);
    call.service->cacheDescription(answered);
  }
  co_await afterNextServiceFrame(call.service);
  co_return std::nullopt;
}

QCoro::Task<CommandResult> clearUserFailureCommand(PreviewCommandCall call) {
  call.service->setTicketFailure(call.identity.userTicketKey(), std::nullopt);
  // Only a preview in the cache is told; for others, removing the stored failure is enough for the
  // command to succeed.
  if (call.service->state().cached(call.identity.key())) {
    const PreviewInstanceDescription answered = co_await call.bridge()->clearFailure(call.identity);
    call.service->cacheDescription(answered);
  }
  co_await afterNextServiceFrame(call.service);
  co_return std::nullopt;
}

// Built once, on first use, and not changed afterwards. Names match exactly, including case.
const std::map<std::string, Command, std::less<>>& previewCommands() {
  static const std::map<std::string, Command, std::less<>> commands = {
      {"describe-all", describeAllCommand},
      {"agent-create", agentCreateCommand},
      {"agent-configure", agentConfigureCommand},
      {"agent-show", agentStepCommand(&PreviewWindowBridge::show)},
      {"agent-focus", agentStepCommand(&PreviewWindowBridge::focus)},
      {"agent-close", agentStepCommand(&PreviewWindowBridge::close)},
      {"agent-describe", agentDescribeCommand},
      {"agent-dispose", agentDisposeCommand},
      {"dispose-all", disposeAllCommand},
      {"queue-user-toggle", queueUserToggleCommand},
      {"await-user", awaitUserCommand},
      {"select-source-project", selectSourceProjectCommand},
      {"select-source-ticket", selectSourceTicketCommand},
      {"set-user-failure", setUserFailureCommand},
      {"clear-user-failure", clearUserFailureCommand},
  };
  return commands;
}

// Runs the command; the snapshot with its result.
QCoro::Task<Value> runPreviewCommand(ServicePointer service, InspectionParameters parameters) {
  // Only an absent command means describe-all; a blank one trims to an empty name and is rejected
  // as unknown.
  const auto given = parameters.find("command");
  const std::string command =
      given == parameters.end() ? std::string("describe-all") : text::trim(given->second);
  // Braced initializers run in order, so the identity is read from the parameters before they are
  // moved away. Swapping the two would read a moved-from map. This also means a bad identity is
  // reported ahead of an unknown command.
  PreviewCommandCall call{.service = service,
                          .identity = commandIdentity(parameters),
                          .parameters = std::move(parameters)};
  const auto found = previewCommands().find(command);
  if (found == previewCommands().end()) {
    throw PreviewArgumentError("command", PreviewServiceCommands::kUnknownCommand);
  }
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // callable must outlive the await; this copy does.
  const Command run = found->second;
  const CommandResult result = co_await run(std::move(call));
  co_return service->serviceSnapshot(result);
}

}  // namespace

QCoro::Task<Value> PreviewServiceCommands::answer(std::shared_ptr<PreviewService> service,
                                                  InspectionParameters parameters) {
  // Kept outside the handler so the same exception serves both the log, which may be absent, and
  // the readable sentence. The caller sees one error code whatever was thrown.
  std::exception_ptr failure;
  try {
    co_return co_await runPreviewCommand(service, std::move(parameters));
  } catch (...) {
    failure = std::current_exception();
  }
  if (const auto& log = service->services().log) log->failure(kFailedLead, failure);
  throw Error(kCommandFailed, PreviewService::readableFailure(failure));
}

}  // namespace trevix
