#pragma once

// The callables of a host installation and its launches: enrolment, registration and heartbeats.

#include "backend/contract/host_launch.h"
#include "base/time.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct EnrollHost {
  static constexpr std::string_view kName = "enrollHost";

  struct Request {
    HostInstallation installation;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Read as sent: the client confirms the enrolment only when it is exactly true for its host.
  struct Answer {
    bool enrolled = false;
    std::string hostId;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct RegisterHost {
  static constexpr std::string_view kName = "registerHost";

  struct Request {
    HostLaunch launch;
    std::string displayName;
    std::string platform;
    std::optional<std::string> deviceFamily;
    std::optional<std::string> osVersion;
    std::optional<std::string> architecture;
    std::optional<std::string> appVersion;
    std::optional<std::string> appBuildNumber;
    std::optional<std::string> updateChannel;
    bool sessionEligible = true;
    std::optional<std::string> sessionIneligibilityReason;
    std::optional<Value> capabilities;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string hostId;
    std::string sessionId;
    std::string accountId;
    Instant registeredAt;
    // Kept only when it is a text that is not blank.
    std::optional<std::string> serviceRevision;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct HeartbeatHost {
  static constexpr std::string_view kName = "heartbeatHost";

  struct Request {
    HostLaunch launch;
    // Sent only when they changed since the last accepted report.
    std::optional<Value> capabilities;
    bool sessionEligible = true;
    std::optional<std::string> sessionIneligibilityReason;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string hostId;
    std::string sessionId;
    Instant lastSeenAt;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
