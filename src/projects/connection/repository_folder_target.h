#pragma once

// Where a project's code folders live for one organization: this machine's repository
// attachments when it runs the project's work, else the connected host's folder operations
// (made on first use; without a connected host every use fails "No host connected.").
//
// Lifetime: held by std::shared_ptr by the repository connection controller and by the
// creation operations and folder reads that use it after their controller is gone. Its tasks
// keep the target alive while they run. Runs on the engine's event loop.

#include "models/rivu_local_repository_attachment.h"
#include "models/rivu_local_repository_inspection.h"
#include "projects/connection/repository_folder_services.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuRepositoryAttachmentsImpl;

class RepositoryFolderTarget : public std::enable_shared_from_this<RepositoryFolderTarget> {
 public:
  struct Inputs {
    bool runsLocally = true;
    std::string organizationId;
    std::optional<std::string> connectedHostId;
    // This machine's registry; one of its own is made over `services.runner` when none is given.
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments;
    RepositoryFolderServices services;
  };

  static std::shared_ptr<RepositoryFolderTarget> create(Inputs inputs);

  bool runsLocally() const { return m_inputs.runsLocally; }
  const std::string& organizationId() const { return m_inputs.organizationId; }
  const std::optional<std::string>& connectedHostId() const { return m_inputs.connectedHostId; }
  const RepositoryFolderServices& services() const { return m_inputs.services; }

  // The host's folder operations, made once; throws "No host connected." without a host.
  std::shared_ptr<RivuHostFolderGatewayImpl> hostFolders();

  QCoro::Task<RivuLocalRepositoryInspection> inspectCheckout(std::string checkoutPath,
                                                             std::string projectRootPath);
  QCoro::Task<void> attach(RivuLocalRepositoryAttachment attachment);
  QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> read(std::string repositoryId);
  // Fails unless the project's folder exists in the record's checkout.
  QCoro::Task<void> checkProjectDirectory(RivuLocalRepositoryAttachment attachment,
                                          std::string projectRootPath);

 private:
  explicit RepositoryFolderTarget(Inputs inputs);

  Inputs m_inputs;
  std::shared_ptr<RivuHostFolderGatewayImpl> m_hostFolders;
};

}  // namespace trevix
