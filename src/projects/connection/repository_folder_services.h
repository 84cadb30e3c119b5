#pragma once

// What folder work of the projects feature reaches outside the providers: this machine's
// command runner (for its repository attachments), the connected host's folder operations, the
// desktop's folder dialog and the host folder chooser. The views and the composition fill them;
// tests script them.

#include "models/rivu_local_repository_inspection.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuHostFolderGatewayImpl;
class RivuPlatformCommandRunner;

// The desktop's folder dialog, opened at `initialPath` when given: the chosen folder's path, or
// nothing when the user cancelled.
using RepositoryFolderDialog =
    std::function<QCoro::Task<std::optional<std::string>>(std::optional<std::string> initialPath)>;
// Lets the user pick a folder on the connected host through its folder operations.
using HostFolderChooser = std::function<QCoro::Task<std::optional<std::string>>(
    std::shared_ptr<RivuHostFolderGatewayImpl> hostFolders,
    std::optional<std::string> initialPath)>;
// The folder operations of the organization's connected host.
using HostFolderGateways = std::function<std::shared_ptr<RivuHostFolderGatewayImpl>(
    std::string organizationId, std::optional<std::string> connectedHostId)>;

struct RepositoryFolderServices {
  // The plain command runner that this machine's repository attachments run git with.
  std::shared_ptr<RivuPlatformCommandRunner> runner;
  HostFolderGateways hostFolders{};
  RepositoryFolderDialog folderDialog{};
  HostFolderChooser hostFolderChooser{};
};

// "No host connected." (code "host-unavailable", operation "configure-folder").
std::exception_ptr noHostConnectedError();

}  // namespace trevix
