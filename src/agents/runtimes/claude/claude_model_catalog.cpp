/*
 * Builds the list of selectable models by merging catalog entries that resolve to the same id. The
 * id comes from an entry's resolved model when it has one, otherwise from its value. byId gathers
 * the options, and order remembers when each id first appeared, since the map itself sorts by key.
 * An entry without a usable value is skipped, whereas a wrongly typed description, display name or
 * effort list rejects the whole catalog.
 */
#include "agents/runtimes/claude/claude_model_catalog.h"

#include "base/error.h"
#include "base/text.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

namespace trevix {

namespace {

[[noreturn]] void invalid(const std::string& message) {
  throw Error("claude_model_catalog_invalid", message);
}

std::optional<std::string> optionalText(const Value& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    invalid(std::string("Claude Rivu listed a model whose \"") + key + "\" is not a text.");
  return it->get<std::string>();
}

std::string displayNameOf(const std::optional<std::string>& description,
                          const std::optional<std::string>& displayName, const std::string& value) {
  static const std::string separator = " \u00b7 ";
  if (description) {
    const auto at = description->find(separator);
    if (at != std::string::npos && at > 0) return description->substr(0, at);
  }
  return displayName ? *displayName : value;
}

}  // namespace

std::vector<Value> ClaudeModelCatalog::fromInitialization(const Value& result) {
  const auto models = result.is_object() ? result.find("models") : result.end();
  if (!result.is_object() || models == result.end() || !models->is_array()) {
    invalid("Claude Rivu returned no model catalog.");
  }
  static const std::regex bracketed(R"(\[[^\]]+\]$)");
  std::vector<std::string> order;
  std::map<std::string, Value> byId;
  std::optional<std::string> defaultId;
  for (const Value& entry : *models) {
    if (!entry.is_object()) continue;
    const auto valueMember = entry.find("value");
    if (valueMember == entry.end() || !valueMember->is_string() ||
        text::isBlank(valueMember->get<std::string>())) {
      continue;
    }
    const std::string value = valueMember->get<std::string>();
    const auto resolved = entry.find("resolvedModel");
    std::string id = resolved != entry.end() && resolved->is_string() &&
                             !text::isBlank(resolved->get<std::string>())
                         ? text::trim(resolved->get<std::string>())
                         : text::trim(value);
    std::smatch suffix;
    // The resolved name may lack the bracketed suffix: value "m[x]" resolved to "m-2" gives
    // "m-2[x]". Without this the variant would merge with the plain model.
    if (std::regex_search(value, suffix, bracketed) && !id.ends_with(suffix.str())) {
      id += suffix.str();
    }
    const auto description = optionalText(entry, "description");
    const auto displayName = optionalText(entry, "displayName");
    std::vector<std::string> efforts;
    if (const auto levels = entry.find("supportedEffortLevels");
        levels != entry.end() && !levels->is_null()) {
      if (!levels->is_array()) invalid("Claude Rivu listed effort levels that are not a list.");
      for (const auto& level : *levels) {
        if (level.is_string()) efforts.push_back(level.get<std::string>());
      }
    }
    // "medium" wins when it is listed and also stands in for an empty list. Otherwise the first
    // effort is taken, so "low", "high" gives "low".
    const std::string defaultEffort =
        std::find(efforts.begin(), efforts.end(), "medium") != efforts.end() || efforts.empty()
            ? "medium"
            : efforts.front();
    if (value == "default") {
      defaultId = id;
      // A default that resolves to nothing more specific names no model of its own, so it adds no
      // option.
      if (id == "default") continue;
    }
    std::vector<std::string> aliases;
    // The assignment below replaces an earlier option with the same id, so the aliases collected
    // so far are carried over first.
    if (const auto earlier = byId.find(id); earlier != byId.end()) {
      aliases = earlier->second["aliases"].get<std::vector<std::string>>();
    }
    if (value != id && value != "default" &&
        std::find(aliases.begin(), aliases.end(), value) == aliases.end()) {
      aliases.push_back(value);
    }
    if (!byId.contains(id)) order.push_back(id);
    byId[id] = Value{{"description", description.value_or("")},
                     {"supportedReasoningEfforts", efforts},
                     {"defaultReasoningEffort", defaultEffort},
                     {"isDefault", false},
                     {"id", id},
                     {"displayName", displayNameOf(description, displayName, value)},
                     {"aliases", aliases}};
  }
  if (byId.empty()) invalid("Claude Rivu returned an empty model catalog.");
  // Marked only after the loop, because a later entry with the same id rebuilds its option with
  // isDefault set to false.
  if (defaultId && byId.contains(*defaultId)) byId[*defaultId]["isDefault"] = true;
  std::vector<Value> options;
  for (const auto& id : order) options.push_back(byId[id]);
  return options;
}

}  // namespace trevix
