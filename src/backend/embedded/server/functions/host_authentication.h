#pragma once

// What every host callable checks before it acts: the signed-in account, the Mac installation's
// host id and the proof it enrolled with (kept only as a digest, compared in constant time), the
// account's device document of that host, and for calls made by a launch, that the launch is the
// host's one registered session. Payload readers shared by the host families live here too.

#include "backend/api/backend_value.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/host_launch.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ServerContext;

// Server-owned enrolment records, one per Mac installation: clients have no access to them.
inline const std::string kHostEnrollments = contract::backendPath({"hostEnrollments"});

struct AuthenticatedHost {
  std::string accountId;
  std::string hostId;
  std::string sessionId;  // empty for installation-level calls
  Value device;           // the account's device document of the host
};

// The stored path of an account's device document of a host.
std::string hostDevicePath(const std::string& accountId, const std::string& hostId);
// An installation's enrolment (its proof's digest), kept per account: one account's host ids
// neither reveal nor take another's.
std::string hostEnrollmentPath(const std::string& accountId, const std::string& hostId);
// The digest an enrolment keeps in place of its proof.
std::string hostProofDigest(std::string_view proof);
// Whether two digests are equal, without an early exit.
bool sameDigest(std::string_view a, std::string_view b);

// An identifier of the payload: a string, trimmed, of 1 to 160 characters without "/".
// Throws CallableError "invalid-argument" naming the key.
std::string requiredHostIdentifier(const Value& payload, std::string_view key);
// The host proof of the payload: exactly 43 characters of the base64url alphabet. Throws
// "invalid-argument" without repeating what was sent.
std::string requiredHostProof(const Value& payload);
// A string of the payload, trimmed ("" when absent or null); "invalid-argument" for another type.
std::string optionalPayloadText(const Value& payload, std::string_view key);
// A boolean of the payload (false when absent); "invalid-argument" for another type.
bool optionalPayloadFlag(const Value& payload, std::string_view key);

// The installation's host: signed-in caller, enrolled host id whose proof matches, and the
// caller's device document of it. Throws CallableError: "unauthenticated", "invalid-argument",
// "failed-precondition" (not enrolled for this account), "permission-denied" (the proof does not
// match, or the host was revoked).
AuthenticatedHost requireEnrolledHost(ServerContext& context, const Value& payload);

// As requireEnrolledHost, and the session under `sessionKey` is the host's registered session:
// "failed-precondition" "This Mac session is no longer registered: ..." otherwise. The caller's
// connection has then proven the session (ServerContext::noteProvenHostSession).
AuthenticatedHost requireRegisteredHost(ServerContext& context, const Value& payload,
                                        std::string_view sessionKey = "sessionId");

// The same checks for an installation and a launch a contract request has already read.
AuthenticatedHost requireEnrolledHost(ServerContext& context,
                                      const contract::HostInstallation& installation);
AuthenticatedHost requireRegisteredHost(ServerContext& context, const contract::HostLaunch& launch);
// That the session is the enrolled host's registered one, as requireRegisteredHost checks it.
AuthenticatedHost requireRegisteredSession(AuthenticatedHost host, std::string sessionId);

}  // namespace trevix
