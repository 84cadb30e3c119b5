#pragma once

// The client side of host folder operations: asks the backend to have a Mac of this account list,
// create, inspect, attach or read a folder, waits for that Mac's answer on the request document,
// and deletes the document afterwards.
//
// Lifetime: held by std::shared_ptr by the screen that made it (the repository connection
// controller, the project source screen). Each operation copies the services before its first
// suspension and holds one document listener until its answer arrives or the wait times out; the
// host selection it updates is skipped when the gateway is gone. The clock must outlive the
// operations. Runs on the engine's event loop.

#include "base/value.h"
#include "gateway/source/rivu_host_folder_listing.h"
#include "models/rivu_local_repository_attachment.h"
#include "models/rivu_local_repository_inspection.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Authentication;
class CallableFunctions;
class Clock;
class DocumentStore;

class RivuHostFolderGatewayImpl : public std::enable_shared_from_this<RivuHostFolderGatewayImpl> {
 public:
  static constexpr auto kAnswerTimeout = std::chrono::seconds(90);

  struct Services {
    std::shared_ptr<Authentication> authentication;
    std::shared_ptr<DocumentStore> documents;
    std::shared_ptr<CallableFunctions> functions;
  };

  struct OperationRequest {
    std::string action{};
    std::optional<std::string> afterName{};
    std::optional<std::string> folderName{};
    std::optional<std::string> path{};
    std::string projectRootPath = ".";
    std::optional<std::string> repositoryId{};
  };

  RivuHostFolderGatewayImpl(Services services, Clock& clock, std::string organizationId,
                            std::optional<std::string> connectedHostId);

  QCoro::Task<RivuHostFolderListing> list(std::optional<std::string> path,
                                          std::optional<std::string> afterName = std::nullopt);
  QCoro::Task<RivuHostFolderListing> create(std::string folderName, std::string parentPath);
  QCoro::Task<RivuLocalRepositoryInspection> inspect(std::string path, std::string projectRootPath);
  QCoro::Task<void> attach(RivuLocalRepositoryAttachment attachment);
  QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> read(std::string repositoryId);

  void selectHost(const std::string& hostId);
  std::vector<RivuHostFolderHost> hosts() const;
  const std::optional<std::string>& selectedHostId() const { return m_selectedHostId; }
  const std::optional<std::string>& hostDisplayName() const { return m_hostDisplayName; }

  // The answer map of one action.
  QCoro::Task<Value> operation(OperationRequest request);

 private:
  Services m_services;
  Clock& m_clock;
  std::string m_organizationId;
  std::optional<std::string> m_connectedHostId;
  std::optional<std::string> m_selectedHostId;
  std::optional<std::string> m_hostDisplayName;
  std::vector<RivuHostFolderHost> m_hosts;
};

}  // namespace trevix
