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
  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::string repositoryId{};
  std::string name{};
  std::string adapterKey = "custom";
  std::optional<std::string> rootPath{};
  std::optional<std::string> entrypoint{};
  std::optional<std::string> targetPlatform{};
  std::optional<std::string> presentation{};
  std::optional<std::int64_t> preferredViewportWidth{};
  std::optional<std::int64_t> preferredViewportHeight{};
  std::optional<bool> supportsHotReload{};
  std::shared_ptr<const Value> configuration{};  // absent when null
  std::vector<std::string> environmentVariableKeys{};
  std::optional<std::int64_t> revision{};
  std::optional<std::string> archivedAtIso8601{};

  static RivuPreviewSurface fromMap(const Value& map,
                                    const ValuePath& path = ValuePath("previewSurface"));

  // The adapters that reload code themselves always can; any other follows the declaration.
  bool resolvedSupportsHotReload() const;
  bool isBrowserSurface() const;
  bool isArchived() const;
};

}  // namespace trevix
