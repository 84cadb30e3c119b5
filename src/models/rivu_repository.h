#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>

namespace trevix {

enum class RivuRepositoryTopology { monorepo, dedicated };

template <>
struct EnumNames<RivuRepositoryTopology> {
  static constexpr std::string_view type = "RivuRepositoryTopology";
  static constexpr std::array<std::string_view, 2> names = {"monorepo", "dedicated"};
};

// A repository of an organization, as the backend's repository document holds it.
struct RivuRepository {
  const std::string id{};
  const std::string organizationId{};
  const std::string name{};
  const std::string fullName{};
  const std::string remoteUrl{};
  const std::string defaultBranch = "main";
  const RivuRepositoryTopology topology = RivuRepositoryTopology::dedicated;
  const std::string sourceControlProvider = "github";  // "local": no remote, kept by its host
  const std::optional<std::string> providerRepositoryId{};
  const std::optional<std::string> providerInstallationId{};
  const std::string createdByAccountId{};
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};
  const std::optional<std::string> archivedAtIso8601{};
  const std::optional<std::string> localManagedDefaultBranchRevision{};

  static RivuRepository fromMap(const Value& map, const ValuePath& path = ValuePath("repository"));
  Value toMap() const;

  bool isArchived() const;
};

}  // namespace trevix
