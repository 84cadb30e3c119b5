/*
 * Reads and writes an account's workspace settings and answers which agent backend applies,
 * whether it is switched on and what reserve it has. The fields keep what was stored, including
 * absent switches and a packed reserve; defaults and unpacking happen in the queries, so writing
 * does not turn a default into an explicit choice. Backend names are compared in one place, where
 * whatever is not Claude falls to the Codex side.
 */
#include "models/rivu_workspace_settings.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/rivu_project_defaults.h"

namespace trevix {
namespace {

// Stored reserves below this are plain percentages; from this value up they hold two packed ones.
constexpr std::int64_t kPackedBase = 1'000'000;

// Ignores case and surrounding blanks, so " Claude " matches, but a longer name such as "claude-x"
// does not.
bool isClaude(std::string_view backend) {
  return text::toLower(text::trim(backend)) == "claude";
}

}  // namespace

RivuWorkspaceSettings RivuWorkspaceSettings::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  const auto trimmed = [&r](const char* key) {
    return RivuProjectDefaults::nullableString(r.value(key));
  };
  return RivuWorkspaceSettings{
      .notificationPreference =
          r.enumByName("notificationPreference", RivuNotificationPreference::perTicket),
      .skipReviews = r.flag("skipReviews"),
      .workModel = trimmed("workModel"),
      .workReasoningEffort = trimmed("workReasoningEffort"),
      .workServiceTier = trimmed("workServiceTier"),
      .agentBackend = trimmed("agentBackend"),
      .codexBackendEnabled = r.optionalFlag("codexBackendEnabled"),
      .claudeBackendEnabled = r.optionalFlag("claudeBackendEnabled"),
      .agentBackendReservePercent = r.optionalNumber("agentBackendReservePercent"),
      .managerChatMayUseUsageReserve = r.optionalFlag("managerChatMayUseUsageReserve"),
      .projectSort = projectSortOrderFromName(r.optionalText("projectSort")),
      .ticketWorkProfile = RivuTicketWorkProfile::fromMap(r.value("ticketWorkProfile")),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

// The backend and the reserve go out as stored, neither resolved nor unpacked, so the reserves of
// both backends survive.
Value RivuWorkspaceSettings::toMap() const {
  return FieldWriter(13)
      .enumName("notificationPreference", notificationPreference)
      .flag("skipReviews", skipReviews)
      .optionalText("workModel", workModel)
      .optionalText("workReasoningEffort", workReasoningEffort)
      .optionalText("workServiceTier", workServiceTier)
      .optionalText("agentBackend", agentBackend)
      .optionalFlag("codexBackendEnabled", codexBackendEnabled)
      .optionalFlag("claudeBackendEnabled", claudeBackendEnabled)
      .optionalInteger("agentBackendReservePercent", agentBackendReservePercent)
      .optionalFlag("managerChatMayUseUsageReserve", managerChatMayUseUsageReserve)
      .enumName("projectSort", projectSort)
      .value("ticketWorkProfile", ticketWorkProfile.toMap())
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

// Fields that Changes does not offer, such as the backend switches and the reserve, are carried
// over. The update time is not advanced by itself; the caller has to pass a new one.
RivuWorkspaceSettings RivuWorkspaceSettings::copyWith(Changes changes) const {
  RivuWorkspaceSettings copy = *this;
  if (changes.skipReviews) copy.skipReviews = *changes.skipReviews;
  // The optional is moved whole because the target is optional too; the check above it keeps an
  // absent change from clearing the current choice.
  if (changes.agentBackend) copy.agentBackend = std::move(changes.agentBackend);
  if (changes.ticketWorkProfile) copy.ticketWorkProfile = std::move(*changes.ticketWorkProfile);
  if (changes.updatedAtIso8601) copy.updatedAtIso8601 = std::move(*changes.updatedAtIso8601);
  return copy;
}

std::string RivuWorkspaceSettings::resolvedAgentBackend() const {
  return agentBackend && isClaude(*agentBackend) ? "claude" : "codex";
}

bool RivuWorkspaceSettings::backendEnabled(std::string_view backend) const {
  return (isClaude(backend) ? claudeBackendEnabled : codexBackendEnabled).value_or(true);
}

std::optional<std::int64_t> RivuWorkspaceSettings::agentBackendReservePercentFor(
    std::string_view backend) const {
  return reservePercentForValue(agentBackendReservePercent, backend);
}

// For 1020035 the packed part is 20035, which gives 35 for Claude and 20 for Codex. An absent
// value stays absent for both.
std::optional<std::int64_t> RivuWorkspaceSettings::reservePercentForValue(
    const std::optional<std::int64_t>& value, std::string_view backend) {
  if (!value) return std::nullopt;
  // Up to 999999 the number is returned unchanged, whichever backend is asked for. Exactly 1000000
  // is already packed and means 0 for both.
  if (*value <= kPackedBase - 1) return value;
  const std::int64_t packed = *value - kPackedBase;
  if (isClaude(backend)) return packed % 1000;  // packed is positive here, so never negative
  // Integer division drops the lower three digits, which hold the Claude share; that share must
  // therefore stay below 1000 or it would spill into this one.
  return packed / 1000;
}

}  // namespace trevix
