#pragma once

// The callables of live previews. A member asks for one, links to it, opens it, verifies a
// preview browser and stops it; a host launch claims the request and reports its progress, the
// surface it found, the relay it serves on and its failure, and redeems access capabilities. The
// answers are read by the client's own rules, so they travel as the backend wrote them. A
// launch's session travels as "hostSessionId".

#include "backend/contract/host_launch.h"
#include "backend/contract/map_answer.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {
class FieldReader;
class FieldWriter;
}  // namespace trevix

namespace trevix::contract {

// What every host report starts with: the launch, then the request it works on.
struct LivePreviewHostCall {
  static constexpr const char* kSessionKey = "hostSessionId";

  HostLaunch launch;
  std::string requestId;

  void writeTo(FieldWriter& writer) const;
  static LivePreviewHostCall readFrom(const FieldReader& r);
};

struct ClaimLivePreviewRequest {
  static constexpr std::string_view kName = "claimLivePreviewRequest";

  struct Request {
    LivePreviewHostCall call;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

// The texts below travel trimmed; the server holds them to its own limits.
struct ReportLivePreviewProgress {
  static constexpr std::string_view kName = "reportLivePreviewProgress";

  struct Request {
    LivePreviewHostCall call;
    std::string phase;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

struct ReportLivePreviewSurfaceDiscovered {
  static constexpr std::string_view kName = "reportLivePreviewSurfaceDiscovered";

  struct Request {
    LivePreviewHostCall call;
    std::string surfaceId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

struct ReportLivePreviewReady {
  static constexpr std::string_view kName = "reportLivePreviewReady";

  struct Request {
    LivePreviewHostCall call;
    std::string relaySessionId;
    std::string sourceRevision;
    std::string publicUrl;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

struct ReportLivePreviewFailure {
  static constexpr std::string_view kName = "reportLivePreviewFailure";

  struct Request {
    LivePreviewHostCall call;
    std::string failureCode;     // "failureRivu" on the wire
    std::string failureMessage;  // blank when the host has none

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

struct RequestLivePreview {
  static constexpr std::string_view kName = "requestLivePreview";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::optional<std::string> surfaceId;  // absent or blank: the project's default
    std::optional<std::string> hostId;     // absent or blank: the backend chooses
    std::string idempotencyKey;
    bool keepAlive = false;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // {"selectionRequired", "eligibleHosts"} or {"selectionRequired", "request"}.
  using Answer = MapAnswer;
};

// The member's calls on a request of their own.
struct LivePreviewRequestOfMember {
  std::string requestId;

  Value toMap() const;
  static LivePreviewRequestOfMember fromMap(const Value& map);
};

struct CreateLivePreviewLink {
  static constexpr std::string_view kName = "createLivePreviewLink";

  using Request = LivePreviewRequestOfMember;
  using Answer = MapAnswer;  // {"url", "expiresAtIso8601"}
};

struct CreateLivePreviewAccess {
  static constexpr std::string_view kName = "createLivePreviewAccess";

  using Request = LivePreviewRequestOfMember;
  using Answer = MapAnswer;  // {"requestId", "capability", "bootstrapUrl", "expiresAtIso8601"}
};

// Stopped by its member, or by the host launch working on it (the launch is then sent).
struct StopLivePreview {
  static constexpr std::string_view kName = "stopLivePreview";

  struct Request {
    std::optional<HostLaunch> launch;
    std::string requestId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;
};

struct RedeemLivePreviewAccess {
  static constexpr std::string_view kName = "redeemLivePreviewAccess";

  struct Request {
    HostLaunch launch;
    std::string capability;  // trimmed; one the backend never made is refused, not rejected

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // {"redeemed"} or {"redeemed", "requestId", "relaySessionId"}
};

struct VerifyPreviewBrowser {
  static constexpr std::string_view kName = "verifyPreviewBrowser";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string surfaceId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // {"token", "expireTimeMillis"}
};

}  // namespace trevix::contract
