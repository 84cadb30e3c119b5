#pragma once

// The callables a host launch reports a live preview's start-up with: claiming the request,
// its progress, the surface it found, the relay it serves on, and its failure. Each answers
// with the request as stored, which the client reads by its record's rule. The launch's session
// travels as "hostSessionId".

#include "backend/contract/host_launch.h"
#include "backend/contract/map_answer.h"
#include "base/value.h"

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

}  // namespace trevix::contract
