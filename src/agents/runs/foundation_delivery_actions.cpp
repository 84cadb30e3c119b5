#include "agents/runs/foundation_delivery_actions.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kMaxActionIdLength = 120;

std::string joinedDeliveryIds(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  return joined;
}

bool deliveryIdCharacter(char c, bool first) {
  const bool alphanumeric =
      (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alphanumeric || (!first && (c == '.' || c == '_' || c == '-'));
}

bool deliveryCommandValid(const Value& command) {
  if (!command.is_array() || command.empty()) return false;
  for (const Value& part : command) {
    if (!part.is_string() || part.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return false;
    }
  }
  const std::string& executable = command.front().get_ref<const std::string&>();
  return !text::trim(executable).empty() && executable.starts_with('/');
}

bool deliveryPrefixesValid(const Value& prefixes) {
  if (!prefixes.is_array()) return false;
  return std::all_of(prefixes.begin(), prefixes.end(), [](const Value& prefix) {
    return prefix.is_string() && !prefix.get_ref<const std::string&>().empty();
  });
}

bool deliveryActionValid(const Value& action, const std::set<std::string>& seen) {
  const auto id = action.find("id");
  if (id == action.end() || !id->is_string() ||
      !FoundationDeliveryActions::isActionId(id->get<std::string>()) ||
      seen.contains(id->get<std::string>())) {
    return false;
  }
  const auto command = action.find("command");
  if (command == action.end() || !deliveryCommandValid(*command)) return false;
  if (const auto prefixes = action.find("pathPrefixes");
      prefixes != action.end() && !prefixes->is_null() && !deliveryPrefixesValid(*prefixes)) {
    return false;
  }
  if (const auto capability = action.find("capability");
      capability != action.end() && !capability->is_null() &&
      (!capability->is_string() || text::trim(capability->get<std::string>()).empty())) {
    return false;
  }
  const auto hostUpdate = action.find("hostUpdate");
  return hostUpdate == action.end() || hostUpdate->is_null() || hostUpdate->is_boolean();
}

}  // namespace

bool FoundationDeliveryActions::isActionId(const std::string& id) {
  if (id.empty() || id.size() > kMaxActionIdLength) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (!deliveryIdCharacter(id[i], i == 0)) return false;
  }
  return true;
}

QCoro::Task<Value> FoundationDeliveryActions::readCommittedCatalog(
    const RivuGitRepositoryOrchestrator& git, RivuRepositoryMaterializationDescriptor descriptor) {
  QCoro::Task<std::optional<std::string>> reading =
      git.readDefaultBranchFile(std::move(descriptor), kCatalogFile);
  const std::optional<std::string> committed = co_await std::move(reading);
  if (!committed) co_return Value::array();
  const Value manifest = parseJson(*committed);
  const auto actions = manifest.is_object() ? manifest.find("actions") : manifest.end();
  if (!manifest.is_object() || actions == manifest.end() || !actions->is_array()) {
    throw Error("format_error", "The delivery action manifest is invalid.");
  }
  co_return validateCatalog(*actions);
}

Value FoundationDeliveryActions::validateCatalog(const Value& actions) {
  Value validated = Value::array();
  std::set<std::string> seen;
  for (const Value& action : actions) {
    if (!action.is_object()) {
      throw Error("format_error", "A configured delivery action is invalid.");
    }
    if (!deliveryActionValid(action, seen)) {
      const auto id = action.find("id");
      const std::string named = id == action.end() ? "null"
                                : id->is_string()  ? id->get<std::string>()
                                                   : id->dump();
      throw Error("format_error", "Invalid configured delivery action: " + named);
    }
    seen.insert(action.at("id").get<std::string>());
    validated.push_back(action);
  }
  return validated;
}

std::vector<std::string> FoundationDeliveryActions::unknownActionIds(
    const Value& catalog, const std::vector<std::string>& ids) {
  std::set<std::string> known;
  for (const Value& action : catalog) known.insert(action.at("id").get<std::string>());
  std::vector<std::string> unknown;
  for (const std::string& id : ids) {
    if (!known.contains(id)) unknown.push_back(id);
  }
  return unknown;
}

void FoundationDeliveryActions::validateRequiredActionIds(
    const Value& catalog, const std::vector<std::string>& requiredIds) {
  if (requiredIds.size() > kMaxRequiredActions) {
    throw Error("format_error", "Too many required delivery actions.");
  }
  std::vector<std::string> distinct;
  for (const std::string& id : requiredIds) {
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  }
  const std::vector<std::string> missing = unknownActionIds(catalog, distinct);
  if (!missing.empty()) {
    throw PlatformStateError(
        "Required delivery actions are not configured: " + joinedDeliveryIds(missing) +
        ". Configure them in trevix_rivu_delivery.json before completing "
        "this ticket.");
  }
}

std::string FoundationDeliveryActions::manifestActionDigest(const Value& action) {
  return sha256Hex(action.dump());
}

Value FoundationDeliveryActions::workerView(const Value& catalog) {
  Value view = Value::array();
  for (const Value& action : catalog) {
    Value shown{{"id", action.at("id")}};
    for (const char* key : {"description", "pathPrefixes"}) {
      if (const auto found = action.find(key); found != action.end()) shown[key] = *found;
    }
    view.push_back(std::move(shown));
  }
  return view;
}

}  // namespace trevix
