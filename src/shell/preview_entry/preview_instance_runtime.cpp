#include "shell/preview_entry/preview_instance_runtime.h"

#include "base/error.h"
#include "base/field_reader.h"

namespace trevix {

std::string PreviewInstanceIdentity::key() const {
  return projectId + ":" + ticketId + ":" + sessionId;
}

Value PreviewInstanceIdentity::toMap() const {
  Value map = Value::object();
  map["projectId"] = projectId;
  map["ticketId"] = ticketId;
  map["ownerId"] = ownerId;
  map["sessionId"] = sessionId;
  return map;
}

PreviewInstanceIdentity PreviewInstanceIdentity::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("identity"));
  return {.projectId = r.requiredText("projectId"),
          .ticketId = r.optionalText("ticketId").value_or(""),
          .ownerId = r.optionalText("ownerId").value_or(""),
          .sessionId = r.optionalText("sessionId").value_or("")};
}

PreviewInstanceConfiguration PreviewInstanceConfiguration::fromMap(const Value& map) {
  if (!map.is_object() || !map.contains("identity") || !map.at("identity").is_object()) {
    throw Error("invalid_record", "expected a map at configuration.identity");
  }
  std::optional<Value> cache;
  if (map.contains("workspaceCache") && map.at("workspaceCache").is_object()) {
    cache = map.at("workspaceCache");
  }
  return {.identity = PreviewInstanceIdentity::fromMap(map.at("identity")),
          .workspaceCache = std::move(cache)};
}

PreviewEntryArguments PreviewEntryArguments::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw Error("invalid-argument", kMissing);
  Value payload = Value::parse(arguments.front(), nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) throw Error("invalid-argument", kInvalid);
  PreviewEntryArguments parsed;
  const auto configuration = payload.find("configuration");
  parsed.configuration =
      configuration != payload.end() && configuration->is_object() ? *configuration : payload;
  if (const auto revision = payload.find("revision");
      revision != payload.end() && revision->is_number_integer()) {
    parsed.revision = revision->get<std::int64_t>();
  }
  return parsed;
}

}  // namespace trevix
