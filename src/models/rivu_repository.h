/*
 * Declares the repository record with the topology enum and the name table that ties its values to
 * stored text. The record is a plain aggregate: fromMap fills it, toMap writes it, and isArchived
 * derives its answer from the archive time alone.
 */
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
  // The names stand in enumerator order, so a new or moved enumerator needs the same change here,
  // and the array length must follow.
  static constexpr std::array<std::string_view, 2> names = {"monorepo", "dedicated"};
};

// A repository of an organization, as the backend's repository document holds it.
struct RivuRepository {
  std::string id{};
  std::string organizationId{};
  std::string name{};
  std::string fullName{};
  std::string remoteUrl{};
  std::string defaultBranch = "main";
  // Stated outright because the enum's zero value is monorepo, which a plain {} would give
  // instead.
  RivuRepositoryTopology topology = RivuRepositoryTopology::dedicated;
  std::string sourceControlProvider = "github";  // "local": no remote, kept by its host
  std::optional<std::string> providerRepositoryId{};
  std::optional<std::string> providerInstallationId{};
  std::string createdByAccountId{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};
  std::optional<std::string> archivedAtIso8601{};
  std::optional<std::string> localManagedDefaultBranchRevision{};

  static RivuRepository fromMap(const Value& map, const ValuePath& path = ValuePath("repository"));
  Value toMap() const;

  bool isArchived() const;
};

}  // namespace trevix
