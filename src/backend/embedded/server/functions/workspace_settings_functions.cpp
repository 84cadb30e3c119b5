/*
 * Builds an account's complete settings record from the caller's payload and the stored record,
 * then writes it into the account document. The handler loads the account, newSettings checks and
 * merges, and a single update follows, so a payload refused at any point changes nothing. What an
 * absent field means differs: the notification preference and the two backend flags are required,
 * the chosen backend and project sort fall back to the stored value, and the other plain settings
 * become null. The ticket work profile is changed by a patch of one tier at a time.
 */
#include "backend/embedded/server/functions/workspace_settings_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/field_path.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/workspace_settings_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/text.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kMaximumTextLength = 200;  // UTF-16 code units
// Far above the largest single percentage, so a packed pair can't be mistaken for one.
constexpr std::int64_t kPackedReserveBase = 1'000'000;
constexpr std::int64_t kMaximumReservePercent = 100;

// A closed list: newSettings refuses other keys, so a new setting needs an entry here as well as
// its handling there. Neither "skipReviews" nor "ticketWorkProfile" is listed, so a payload can't
// set them directly. Keep the array size equal to the number of names; spare slots would be empty
// strings and let an empty key pass.
constexpr std::array<std::string_view, 11> kPayloadKeys = {
    "notificationPreference",
    "workModel",
    "workReasoningEffort",
    "workServiceTier",
    "agentBackend",
    "codexBackendEnabled",
    "claudeBackendEnabled",
    "agentBackendReservePercent",
    "managerChatMayUseUsageReserve",
    "projectSort",
    "ticketWorkProfilePatch",
};
constexpr std::array<std::string_view, 2> kSettingsNotificationPreferences = {"always",
                                                                              "perTicket"};
constexpr std::array<std::string_view, 2> kProjectSorts = {"name", "lastMessaged"};
constexpr std::array<std::string_view, 2> kAgentBackends = {"codex", "claude"};

// Marked noreturn because the helpers below go on to use the checked value straight after calling
// it.
[[noreturn]] void refuseSetting(std::string_view key) {
  throw CallableError("invalid-argument", "The setting \"" + std::string(key) + "\" is invalid.");
}

// The pointer leads into `map`, so it holds only while that map lives unchanged. A null pointer
// means the key is absent; a key stored with null gives a pointer to a null value.
const Value* settingsMemberOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

template <std::size_t N>
bool settingsListed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view known : names) {
    if (known == name) return true;
  }
  return false;
}

bool requiredFlag(const Value& payload, std::string_view key) {
  const Value* value = settingsMemberOf(payload, key);
  if (!value || !value->is_boolean()) refuseSetting(key);
  return value->get<bool>();
}

// True, false, or null when absent or null.
Value optionalSettingFlag(const Value& payload, std::string_view key) {
  const Value* value = settingsMemberOf(payload, key);
  if (!value || value->is_null()) return nullptr;
  if (!value->is_boolean()) refuseSetting(key);
  return *value;
}

// The text trimmed, or null when absent, null or blank.
Value optionalSettingText(const Value& payload, std::string_view key) {
  const Value* value = settingsMemberOf(payload, key);
  if (!value || value->is_null()) return nullptr;
  if (!value->is_string()) refuseSetting(key);
  std::string trimmed = text::trim(value->get<std::string>());
  // Measured after trimming, so surrounding blanks don't count. A character outside the basic
  // plane, such as an emoji, counts as two.
  if (text::utf16Length(trimmed) > kMaximumTextLength) refuseSetting(key);
  return trimmed.empty() ? Value(nullptr) : Value(std::move(trimmed));
}

// One of `names` exactly, or null when absent or null.
template <std::size_t N>
Value optionalName(const Value& payload, std::string_view key,
                   const std::array<std::string_view, N>& names) {
  const Value* value = settingsMemberOf(payload, key);
  if (!value || value->is_null()) return nullptr;
  // No trimming or lower-casing here, unlike for agentBackend: "Name" is refused where "name"
  // passes.
  if (!value->is_string() || !settingsListed(names, value->get<std::string>())) refuseSetting(key);
  return *value;
}

// One percentage for both backends, or two packed as 1,000,000 + codex × 1000 + claude; each
// percentage 0 to 100.
Value optionalReserve(const Value& payload, std::string_view key) {
  const Value* value = settingsMemberOf(payload, key);
  if (!value || value->is_null()) return nullptr;
  // A fractional number such as 20.5 is refused, not rounded.
  if (!value->is_number_integer()) refuseSetting(key);
  const std::int64_t reserve = value->get<std::int64_t>();
  const bool single = reserve >= 0 && reserve <= kMaximumReservePercent;
  // Codex 20 and claude 30 arrive as 1,020,030: packed is 20,030, which gives 20 by division and
  // 30 as the remainder. 1,101,000 fails on 101, and 1,020,150 fails on 150. A value such as 500
  // is too large for a single percentage and negative once the base is taken off, so it is refused
  // too.
  const std::int64_t packed = reserve - kPackedReserveBase;
  const bool pair = packed >= 0 && packed / 1000 <= kMaximumReservePercent &&
                    packed % 1000 <= kMaximumReservePercent;
  if (!single && !pair) refuseSetting(key);
  // Stored in the form it came in; a pair stays packed, so readers have to unpack it.
  return reserve;
}

// Stored profile keys and patch keys both pass through this, so " Codex " in one and "codex" in
// the other name the same backend.
std::string normalizedKey(std::string_view key) {
  return text::toLower(text::trim(key));
}

// A complete assignment ({"model", "reasoning"}, both trimmed and not blank), else null.
Value assignmentOf(const Value& value) {
  if (!value.is_object()) return nullptr;
  const auto trimmed = [&value](const char* key) {
    const Value* member = settingsMemberOf(value, key);
    // A member that is not a string counts as missing, which makes the assignment incomplete.
    return member && member->is_string() ? text::trim(member->get<std::string>()) : std::string();
  };
  std::string model = trimmed("model");
  std::string reasoning = trimmed("reasoning");
  if (model.empty() || reasoning.empty()) return nullptr;
  // Built afresh, so members other than these two are dropped.
  return Value{{"model", std::move(model)}, {"reasoning", std::move(reasoning)}};
}

// The stored ticket work profile as the application reads it: keys normalised, incomplete
// assignments and empty backends left out.
Value profileOf(const Value& stored) {
  // newSettings writes this result back, so what is left out here also disappears from the stored
  // record at the next successful call, even one without a patch.
  Value profile = Value::object();
  if (!stored.is_object()) return profile;
  for (const auto& [backendKey, tiers] : stored.items()) {
    const std::string backend = normalizedKey(backendKey);
    if (backend.empty() || !tiers.is_object()) continue;
    Value kept = Value::object();
    for (const auto& [tierKey, assigned] : tiers.items()) {
      const std::string tier = normalizedKey(tierKey);
      Value assignment = assignmentOf(assigned);
      if (!tier.empty() && !assignment.is_null()) kept[tier] = std::move(assignment);
    }
    // When two stored keys normalise to the same backend, the later one's tiers replace the
    // earlier one's; they are not merged.
    if (!kept.empty()) profile[backend] = std::move(kept);
  }
  return profile;
}

// Sets (or with a null assignment removes) one backend's tier; a backend left without tiers goes.
void applyProfilePatch(Value& profile, const Value& patch) {
  constexpr std::string_view kKey = "ticketWorkProfilePatch";
  if (!patch.is_object()) refuseSetting(kKey);
  for (const auto& [key, value] : patch.items()) {
    // Strict because an absent assignment means removal: a misspelt "assignment" would otherwise
    // delete the tier instead of setting it.
    if (key != "backend" && key != "tier" && key != "assignment") refuseSetting(kKey);
  }
  const Value* backendValue = settingsMemberOf(patch, "backend");
  const Value* tierValue = settingsMemberOf(patch, "tier");
  if (!backendValue || !backendValue->is_string() || !tierValue || !tierValue->is_string()) {
    refuseSetting(kKey);
  }
  const std::string backend = normalizedKey(backendValue->get<std::string>());
  const std::string tier = normalizedKey(tierValue->get<std::string>());
  if (backend.empty() || tier.empty() || text::utf16Length(backend) > kMaximumTextLength ||
      text::utf16Length(tier) > kMaximumTextLength) {
    refuseSetting(kKey);
  }
  const Value* assignmentValue = settingsMemberOf(patch, "assignment");
  Value assignment = assignmentValue ? assignmentOf(*assignmentValue) : Value(nullptr);
  // Tells removal from a bad value. Null or absent removes the tier, but something given that
  // assignmentOf can't complete, such as a model without a reasoning, is refused.
  if (assignmentValue && !assignmentValue->is_null() && assignment.is_null()) refuseSetting(kKey);

  // Works on a copy; the contains check keeps the lookup from adding an empty backend. Removing a
  // tier that isn't there changes nothing and is no error.
  Value tiers = profile.contains(backend) ? profile[backend] : Value::object();
  if (assignment.is_null()) {
    tiers.erase(tier);
  } else {
    tiers[tier] = std::move(assignment);
  }
  if (tiers.empty()) {
    profile.erase(backend);
  } else {
    profile[backend] = std::move(tiers);
  }
}

// The caller's new settings, from the payload over what is stored; every key of the settings
// record, in its order.
Value newSettings(const Value& payload, const Value& current, Instant now) {
  if (!payload.is_object()) {
    throw CallableError("invalid-argument", "The settings must be a map.");
  }
  for (const auto& [key, value] : payload.items()) {
    if (!settingsListed(kPayloadKeys, key)) {
      throw CallableError("invalid-argument", "Unknown setting \"" + key + "\".");
    }
  }
  Value notificationPreference =
      optionalName(payload, "notificationPreference", kSettingsNotificationPreferences);
  // optionalName lets absent and null through as null, so the requirement is enforced here.
  if (notificationPreference.is_null()) refuseSetting("notificationPreference");

  Value agentBackend = nullptr;
  if (const Value* given = settingsMemberOf(payload, "agentBackend"); given && !given->is_null()) {
    if (!given->is_string()) refuseSetting("agentBackend");
    // Normalised before the check, so " Codex " is accepted and stored as "codex".
    std::string backend = normalizedKey(given->get<std::string>());
    if (!settingsListed(kAgentBackends, backend)) refuseSetting("agentBackend");
    agentBackend = std::move(backend);
  } else if (const Value* stored = settingsMemberOf(current, "agentBackend");
             stored && stored->is_string() && !text::trim(stored->get<std::string>()).empty()) {
    // An absent or null choice keeps the stored one, so this call can't clear it. The stored name
    // is trimmed but not held against the list.
    agentBackend = text::trim(stored->get<std::string>());
  }

  Value projectSort = optionalName(payload, "projectSort", kProjectSorts);
  if (projectSort.is_null()) {
    const Value* stored = settingsMemberOf(current, "projectSort");
    const bool known =
        stored && stored->is_string() && settingsListed(kProjectSorts, stored->get<std::string>());
    // A stored sort that is missing or no longer listed falls back to "name" instead of failing
    // the call.
    projectSort = known ? *stored : Value("name");
  }

  // value() needs `current` to be a map, which the handler sees to by passing an empty one when
  // nothing usable is stored.
  Value profile = profileOf(current.value("ticketWorkProfile", Value()));
  if (const Value* patch = settingsMemberOf(payload, "ticketWorkProfilePatch");
      patch && !patch->is_null()) {
    applyProfilePatch(profile, *patch);
  }
  const Value* skipReviews = settingsMemberOf(current, "skipReviews");

  // A fresh record, not a copy of `current`: a stored key that gets no line below is not carried
  // over.
  Value settings = Value::object();
  settings["notificationPreference"] = std::move(notificationPreference);
  // Reviews follow the organization's merge policy, which has a call of its own.
  settings["skipReviews"] = skipReviews && skipReviews->is_boolean() && skipReviews->get<bool>();
  // These do not fall back to the stored values. A payload that leaves one out sets it to null, so
  // a client has to send them with each call.
  settings["workModel"] = optionalSettingText(payload, "workModel");
  settings["workReasoningEffort"] = optionalSettingText(payload, "workReasoningEffort");
  settings["workServiceTier"] = optionalSettingText(payload, "workServiceTier");
  settings["agentBackend"] = std::move(agentBackend);
  settings["codexBackendEnabled"] = requiredFlag(payload, "codexBackendEnabled");
  settings["claudeBackendEnabled"] = requiredFlag(payload, "claudeBackendEnabled");
  settings["agentBackendReservePercent"] = optionalReserve(payload, "agentBackendReservePercent");
  settings["managerChatMayUseUsageReserve"] =
      optionalSettingFlag(payload, "managerChatMayUseUsageReserve");
  settings["projectSort"] = std::move(projectSort);
  settings["ticketWorkProfile"] = std::move(profile);
  settings["updatedAtIso8601"] = now.toIso8601();
  return settings;
}

contract::SetAccountWorkspaceSettings::Answer setAccountWorkspaceSettings(
    ServerContext& context, contract::SetAccountWorkspaceSettings::Request request) {
  // Only ever the caller's own account: the session decides whose settings these are.
  const std::string path = contract::accountPath(context.requireAccount());
  const std::optional<DocumentData> account = context.get(path);
  if (!account) throw CallableError("not-found", "The account does not exist.");
  const auto stored = account->find("workspaceSettings");
  // A missing field or one of another kind counts as no settings yet.
  const Value current = stored != account->end() && stored->second.kind() == BackendValue::Kind::Map
                            ? toValue(stored->second)
                            : Value::object();
  Value settings = newSettings(request.settings, current, context.clock().now());
  // Names the one field, so the update is aimed at the settings and not at the rest of the account
  // document.
  context.update(path, FieldUpdates{{FieldPath({"workspaceSettings"}), fromValue(settings)}});
  return {std::move(settings)};
}

}  // namespace

FunctionModule workspaceSettingsFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable<contract::SetAccountWorkspaceSettings>(&setAccountWorkspaceSettings);
  };
}

}  // namespace trevix
