#pragma once

// How a host installation, and one launch of it, identify themselves in every host callable:
// written by the client at the head of the payload, read and checked by the server.

#include "base/value_fwd.h"

#include <string>

namespace trevix {
class FieldReader;
class FieldWriter;
}  // namespace trevix

namespace trevix::contract {

// An installation of the host program: its id and the proof it enrolled with. On the wire as
// "hostId" and "hostProof".
struct HostInstallation {
  std::string hostId;
  std::string hostProof;

  void writeTo(FieldWriter& writer) const;
  // The id by the identifier rule (trimmed); the proof exactly 43 characters of base64url.
  static HostInstallation readFrom(const FieldReader& r);
};

// One launch of an installation: "hostId", "sessionId" (or the family's own session key) and
// "hostProof", in that order.
struct HostLaunch {
  static constexpr const char* kSessionKey = "sessionId";

  std::string hostId;
  std::string sessionId;
  std::string hostProof;

  HostInstallation installation() const { return {.hostId = hostId, .hostProof = hostProof}; }

  void writeTo(FieldWriter& writer, const char* sessionKey = kSessionKey) const;
  static HostLaunch readFrom(const FieldReader& r, const char* sessionKey = kSessionKey);

  friend bool operator==(const HostLaunch&, const HostLaunch&) = default;
};

}  // namespace trevix::contract
