/*
 * Streams the signed-in account's workspace settings and sends updates to them. Reading takes the
 * workspaceSettings map out of the account document and falls back to defaults when there is none.
 * Writing turns the update into a payload, sends it through RivuWorkspaceSettingsWrite and decodes
 * the answer with the same RivuWorkspaceSettings::fromMap that the stream uses. Both paths call
 * currentAccountId first.
 */
#include "gateway/foundation/workspace_settings.h"

#include "backend/api/backend.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "base/enum_names.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/foundation/rivu_workspace_settings_write.h"

#include <utility>

namespace trevix {

namespace {

// Shared by both ways an answer can prove unreadable, while sending and while decoding, so callers
// see one text for either.
constexpr const char* kInvalidSettingsMessage = "Trevix Rivu received invalid account settings.";

// The settings of a snapshot of the account document: the default ones when it holds none.
RivuWorkspaceSettings settingsOf(const DocumentSnapshot& snapshot) {
  // Defaults come from decoding an empty map, so they are whatever fromMap gives for absent
  // fields.
  if (!snapshot.exists()) return RivuWorkspaceSettings::fromMap(Value::object());
  const Value account = RivuFoundationFamily::normalizeTimestamps(snapshot.data());
  const Value stored = account.value("workspaceSettings", Value());
  // An absent key, a null, a string, an array and an empty map all end in the defaults without an
  // error. Only a non-empty map has its stored fields decoded.
  if (!stored.is_object() || stored.empty()) {
    return RivuWorkspaceSettings::fromMap(Value::object());
  }
  return RivuWorkspaceSettings::fromMap(stored);
}

}  // namespace

RivuFoundationWorkspaceSettings::RivuFoundationWorkspaceSettings(
    std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

Value RivuFoundationWorkspaceSettings::accountWorkspaceSettingsPayload(
    const RivuAccountWorkspaceSettingsUpdate& update) {
  // The 11 matches the most fields this payload can hold: ten in the chain below plus
  // ticketWorkProfilePatch.
  FieldWriter writer(11);
  writer.enumName("notificationPreference", update.notificationPreference)
      .value("workModel", nullableText(update.workModel))
      .value("workReasoningEffort", nullableText(update.workReasoningEffort))
      .value("workServiceTier", nullableText(update.workServiceTier))
      .textIfPresent("agentBackend", update.agentBackend)
      .flag("codexBackendEnabled", update.codexBackendEnabled)
      .flag("claudeBackendEnabled", update.claudeBackendEnabled)
      .optionalInteger("agentBackendReservePercent", update.agentBackendReservePercent)
      .flag("managerChatMayUseUsageReserve", update.managerChatMayUseUsageReserve)
      .enumNameIfPresent("projectSort", update.projectSort);
  // The patch needs both backend and tier. With only one of them set the whole patch is left out,
  // along with any assignment. With both set and no assignment, the patch has three keys and its
  // assignment is an explicit null.
  if (update.ticketWorkProfileBackend && update.ticketWorkProfileTier) {
    writer.value("ticketWorkProfilePatch",
                 FieldWriter(3)
                     .text("backend", *update.ticketWorkProfileBackend)
                     .text("tier", *update.ticketWorkProfileTier)
                     .value("assignment", update.ticketWorkProfileAssignment
                                              ? update.ticketWorkProfileAssignment->toMap()
                                              : Value(nullptr))
                     .take());
  }
  return writer.take();
}

Stream<RivuWorkspaceSettings> RivuFoundationWorkspaceSettings::observeAccountWorkspaceSettings() {
  // The account is resolved once, at the call. The stream stays on that account's document even if
  // another account signs in later.
  const DocumentReference account = RivuFoundationPaths::account(currentAccountId());
  std::shared_ptr<DocumentStore> store = documents();
  internal::StreamRelayHandlers<DocumentSnapshot, RivuWorkspaceSettings> handlers;
  handlers.open = [store, account] { return store->snapshots(account); };
  handlers.data = [](const DocumentSnapshot& snapshot,
                     StreamController<RivuWorkspaceSettings>& controller) {
    std::optional<RivuWorkspaceSettings> settings;
    try {
      settings = settingsOf(snapshot);
    } catch (...) {
      // A snapshot that cannot be decoded yields an error in place of settings, not the defaults.
      controller.addError(std::current_exception());
      return;
    }
    controller.add(std::move(*settings));
  };
  return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                "observe-account-workspace-settings");
}

QCoro::Task<RivuWorkspaceSettings> RivuFoundationWorkspaceSettings::setAccountWorkspaceSettings(
    RivuAccountWorkspaceSettingsUpdate update) {
  const std::string operation = "set-account-workspace-settings";
  currentAccountId();  // a signed-out caller fails before anything is sent
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  // The lambda shares ownership of the functions but holds only a plain pointer to the clock, so
  // the clock must outlive the sending.
  Clock* clock = &m_clock;
  Value payload = accountWorkspaceSettingsPayload(update);
  auto send = [functions, clock, payload = std::move(payload)] {
    return RivuWorkspaceSettingsWrite::send(functions, payload, *clock);
  };
  // An answer that is no map is refused in the settings' own words.
  QCoro::Task<Value> sending =
      internal::translatedTask(std::move(send), [operation](const std::exception_ptr& error) {
        // Rethrowing is how the stored exception is sorted by type. A FieldReadError becomes
        // data-loss; everything else goes to exceptionFor with the original error.
        try {
          std::rethrow_exception(error);
        } catch (const FieldReadError&) {
          return std::make_exception_ptr(
              RivuFoundationException("data-loss", operation, kInvalidSettingsMessage));
        } catch (...) {
          return RivuFoundationCallables::exceptionFor(error, operation);
        }
      });
  // Awaited outside the try below, so a failure already translated above is not recast as
  // data-loss.
  const Value answer = co_await std::move(sending);
  try {
    co_return RivuWorkspaceSettings::fromMap(answer);
  } catch (...) {
    // Reached only after an answer has arrived, so this error does not mean that the backend
    // rejected the update. The decoding error is attached as the cause.
    throw RivuFoundationException("data-loss", operation, kInvalidSettingsMessage,
                                  std::current_exception());
  }
}

}  // namespace trevix
