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

  std::string organizationId{};
  std::string repositoryId{};
  std::string repositoryName{};
  std::string checkoutPath{};
  std::string repositoryStorageKey{};
  std::string defaultBranch = "main";
  std::optional<std::string> remoteUrl{};
  std::string attachedAtIso8601{};

  // The stored "schemaVersion" is not read.
  static RivuLocalRepositoryAttachment fromMap(
      const Value& map, const ValuePath& path = ValuePath("localRepositoryAttachment"));
  Value toMap() const;
};

}  // namespace trevix
