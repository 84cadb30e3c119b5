#pragma once

// The callable that declares a project's preview surface: what to run for a preview (its
// adapter, root and entry point, presentation, viewport, configuration and the names of the
// environment variables it reads). The server checks each value's limits.

#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

struct UpsertPreviewSurface {
  static constexpr std::string_view kName = "upsertPreviewSurface";

  // The texts trimmed; an absent optional is not sent.
  struct Request {
    std::string organizationId;
    std::string projectId;
    std::optional<std::string> surfaceId;  // absent declares a new surface
    std::string name;
    std::string adapterKey;
    std::string rootPath;
    std::optional<std::string> entrypoint;
    std::optional<std::string> presentation;
    std::optional<std::int64_t> preferredViewportWidth;
    std::optional<std::int64_t> preferredViewportHeight;
    Value configuration = Value::object();
    std::vector<std::string> environmentVariableKeys;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The surface as stored; the client reads it by its record's rule.
  struct Answer {
    Value surface;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
