#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One previewable app of a project, as its surface document declares it.
struct RivuPreviewSurface {
  const std::string id{};
  const std::string organizationId{};
  const std::string projectId{};
  const std::string repositoryId{};
  const std::string name{};
  const std::string adapterKey = "custom";
  const std::optional<std::string> rootPath{};
  const std::optional<std::string> entrypoint{};
  const std::optional<std::string> targetPlatform{};
  const std::optional<std::string> presentation{};
  const std::optional<std::int64_t> preferredViewportWidth{};
  const std::optional<std::int64_t> preferredViewportHeight{};
  const std::optional<bool> supportsHotReload{};
  const std::shared_ptr<const Value> configuration{};  // absent when null
  const std::vector<std::string> environmentVariableKeys{};
  const std::optional<std::int64_t> revision{};
  const std::optional<std::string> archivedAtIso8601{};

  static RivuPreviewSurface fromMap(const Value& map,
                                    const ValuePath& path = ValuePath("previewSurface"));

  // The adapters that reload code themselves always can; any other follows the declaration.
  bool resolvedSupportsHotReload() const;
  bool isBrowserSurface() const;
  bool isArchived() const;
};

}  // namespace trevix
