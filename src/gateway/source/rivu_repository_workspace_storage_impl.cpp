/*
 * Resolves the managed workspace folders of an organization from the identity of the current
 * launch. Both ids are checked first, then the home folder, and only then are the managed paths
 * worked out and combined with the organization id.
 */
#include "gateway/source/rivu_repository_workspace_storage_impl.h"

#include "base/text.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>

namespace trevix {

namespace {

// Returns the trimmed id, so " team-1 " becomes "team-1". Slashes and dots are refused, which
// keeps an id from naming a parent or nested folder; 160 characters still pass.
std::string workspaceIdentity(std::string_view value, std::string_view field) {
  std::string trimmed = text::trim(value);
  const auto safe = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  if (trimmed.empty() || trimmed.size() > 160 ||
      !std::all_of(trimmed.begin(), trimmed.end(), safe)) {
    throw RivuPlatformFoundationException(
        "repository_workspace_identity_invalid",
        std::string(field) + " is not a safe repository workspace identity.");
  }
  return trimmed;
}

}  // namespace

// The folders come from the host platform's managed roots, like every other host folder.
QCoro::Task<RivuWorkspaceRootDescriptor>
RivuRepositoryWorkspaceStorageImpl::resolveWorkspaceDescriptor(RivuHostLaunchIdentity identity,
                                                               std::string organizationId,
                                                               std::string repositoryId) {
  const std::string workspaceId = workspaceIdentity(organizationId, "organizationId");
  // Checked for its form only; the repository id takes no part in the descriptor.
  workspaceIdentity(repositoryId, "repositoryId");
  // Only a precondition: the value itself is not handed to the path policy.
  const std::optional<std::string> home = hostEnvironmentVariable("HOME");
  if (!home || text::trim(*home).empty()) {
    throw RivuPlatformFoundationException("home_directory_unavailable",
                                          "Trevix Rivu could not resolve this Mac user folder.");
  }
  const RivuManagedPaths paths =
      RivuManagedPathPolicy::resolveForLaunch(identity.hostId(), identity.sessionId());
  co_return RivuWorkspaceRootDescriptor::fromManagedPaths(paths, workspaceId);
}

QCoro::Task<bool> RivuRepositoryWorkspaceStorageImpl::canMaterializeRepository() {
  co_return true;
}

}  // namespace trevix
