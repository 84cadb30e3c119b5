#pragma once

// The callables of choosing a folder on one of the account's Macs: the client files a request for
// a hosting Mac, and the Mac's launch completes it with its result or failure.

#include "backend/contract/host_launch.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

struct RequestHostFolderOperation {
  static constexpr std::string_view kName = "requestHostFolderOperation";

  // The optional texts go on the wire as null when absent; the server checks each against the
  // action ("path" absolute, "folderName" one name, "repositoryId" for "attach" and "read").
  struct Request {
    std::string organizationId;
    std::string action;
    std::optional<std::string> path;
    std::optional<std::string> afterName;
    std::optional<std::string> projectRootPath;
    std::optional<std::string> repositoryId;
    std::optional<std::string> folderName;
    std::optional<std::string> hostId;  // sent only when one is chosen

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Host {
    std::string id;
    std::string displayName;
  };
  struct Answer {
    std::string requestId;
    std::string hostId;
    std::string hostDisplayName;
    std::vector<Host> hosts;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct CompleteHostFolderOperation {
  static constexpr std::string_view kName = "completeHostFolderOperation";

  static constexpr const char* kSessionKey = "hostSessionId";

  // The result map or the failure's sentence; the server refuses a completion with neither.
  struct Request {
    std::string requestId;
    HostLaunch launch;  // its session under kSessionKey
    std::optional<Value> result;  // read only when it is a map
    std::optional<std::string> failure;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string requestId;
    std::string state;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
