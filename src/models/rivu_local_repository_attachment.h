#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>

namespace trevix {

// The host's attachment registry entry binding a repository to a checkout on this Mac.
struct RivuLocalRepositoryAttachment {
  static constexpr int kSchemaVersion = 1;

  const std::string organizationId{};
  const std::string repositoryId{};
  const std::string repositoryName{};
  const std::string checkoutPath{};
  const std::string repositoryStorageKey{};
  const std::string defaultBranch = "main";
  const std::optional<std::string> remoteUrl{};
  const std::string attachedAtIso8601{};

  // The stored "schemaVersion" is not read.
  static RivuLocalRepositoryAttachment fromMap(
      const Value& map, const ValuePath& path = ValuePath("localRepositoryAttachment"));
  Value toMap() const;
};

}  // namespace trevix
