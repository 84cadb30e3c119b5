/*
 * Proves which host a call comes from before a handler acts on it. The checks build on each other:
 * the signed-in account, the host id and proof that were sent, the stored enrolment digest and
 * device document, and for a launch the session that the device document names as active. One
 * AuthenticatedHost is carried through these steps and holds the device document as it was read,
 * so a handler can edit it and write it back. A failed check throws CallableError, and a
 * connection is noted as proven only after the session check has passed.
 */
#include "backend/embedded/server/functions/host_authentication.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/identifiers.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "backend/embedded/server/server_context.h"
#include "base/crypto.h"
#include "base/text.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace trevix {

namespace {

constexpr std::size_t kHostProofLength = 43;

[[noreturn]] void invalidHostField(std::string_view key) {
  throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is missing or invalid.");
}

bool isBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The result points into `payload`, so it is valid only while that value lives unchanged. A
// payload that is not an object reads as one without the key.
const Value* hostPayloadMemberOf(const Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

std::string hostDevicePath(const std::string& accountId, const std::string& hostId) {
  return contract::accountDevicePath(accountId, hostId);
}

std::string hostEnrollmentPath(const std::string& accountId, const std::string& hostId) {
  return contract::hostEnrollmentPath(accountId, hostId);
}

// Enrolment stores this digest and later calls compare against it, so a change to the hash or its
// text form would make existing enrolments fail to match.
std::string hostProofDigest(std::string_view proof) {
  return sha256Hex(proof);
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string requiredHostIdentifier(const Value& payload, std::string_view key) {
  const Value* value = hostPayloadMemberOf(payload, key);
  if (!value || !value->is_string()) invalidHostField(key);
  std::optional<std::string> id = contract::trimmedIdentifier(value->get<std::string>());
  if (!id) invalidHostField(key);
  return std::move(*id);
}

std::string requiredHostProof(const Value& payload) {
  const Value* value = hostPayloadMemberOf(payload, "hostProof");
  if (!value || !value->is_string()) invalidHostField("hostProof");
  const std::string& proof = value->get_ref<const std::string&>();
  // The proof is not trimmed, unlike the identifiers: 43 valid characters and a trailing space
  // make 44, which is refused.
  if (proof.size() != kHostProofLength ||
      !std::all_of(proof.begin(), proof.end(), isBase64UrlCharacter)) {
    invalidHostField("hostProof");
  }
  return proof;
}

std::string optionalPayloadText(const Value& payload, std::string_view key) {
  const Value* value = hostPayloadMemberOf(payload, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) invalidHostField(key);
  return text::trim(value->get<std::string>());
}

bool optionalPayloadFlag(const Value& payload, std::string_view key) {
  const Value* value = hostPayloadMemberOf(payload, key);
  if (!value || value->is_null()) return false;
  if (!value->is_boolean()) invalidHostField(key);
  return value->get<bool>();
}

AuthenticatedHost requireEnrolledHost(ServerContext& context, const Value& payload) {
  context.requireAccount();  // before the payload: "unauthenticated" comes first
  std::string hostId = requiredHostIdentifier(payload, "hostId");
  std::string proof = requiredHostProof(payload);
  return requireEnrolledHost(
      context, contract::HostInstallation{.hostId = std::move(hostId), .hostProof = std::move(proof)});
}

AuthenticatedHost requireEnrolledHost(ServerContext& context,
                                      const contract::HostInstallation& installation) {
  const std::string& accountId = context.requireAccount();
  const std::string& hostId = installation.hostId;
  const std::optional<DocumentData> enrollment = context.get(hostEnrollmentPath(accountId, hostId));
  std::optional<DocumentData> device = context.get(hostDevicePath(accountId, hostId));
  // Both documents are needed: the enrolment holds the digest to compare with, and the device
  // holds the revocation and the active session.
  if (!enrollment || !device) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "This Mac is not enrolled for this account; restart Trevix Rivu to "
                        "enroll it.");
  }
  const Value stored = toValue(*enrollment);
  // An enrolment without a "proofDigest" reads as an empty text, whose size differs from that of a
  // SHA-256 hex digest (0 against 64), so it is refused.
  if (!sameDigest(stored.value("proofDigest", std::string()),
                  hostProofDigest(installation.hostProof))) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "This Mac's host proof was not accepted.");
  }
  // Revocation is looked at only after the proof has matched, so a caller with a wrong proof does
  // not learn of it. An absent, null or empty "revokedAtIso8601" means the host is not revoked.
  Value deviceValue = toValue(*device);
  if (const auto revoked = deviceValue.find("revokedAtIso8601");
      revoked != deviceValue.end() && revoked->is_string() &&
      !revoked->get_ref<const std::string&>().empty()) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "This Mac was removed from the account's hosts.");
  }
  return AuthenticatedHost{
      .accountId = accountId, .hostId = hostId, .sessionId = {}, .device = std::move(deviceValue)};
}

AuthenticatedHost requireRegisteredHost(ServerContext& context, const Value& payload,
                                        std::string_view sessionKey) {
  // Enrolment is proven before the session id is read, so a bad session field is reported only to
  // a caller whose proof was accepted.
  AuthenticatedHost host = requireEnrolledHost(context, payload);
  host = requireRegisteredSession(std::move(host), requiredHostIdentifier(payload, sessionKey));
  context.noteProvenHostSession(host.accountId, host.hostId, host.sessionId);
  return host;
}

AuthenticatedHost requireRegisteredHost(ServerContext& context, const contract::HostLaunch& launch) {
  AuthenticatedHost host = requireRegisteredSession(
      requireEnrolledHost(context, launch.installation()), launch.sessionId);
  context.noteProvenHostSession(host.accountId, host.hostId, host.sessionId);
  return host;
}

// Reads only the device document already held in `host`. If launch A registered and launch B then
// replaced it, "activeSessionId" is B, so a call from A is refused even though its proof still
// matches. A device that has only been enrolled has the status "enrolled" and fails here until
// registerHost makes it "active".
AuthenticatedHost requireRegisteredSession(AuthenticatedHost host, std::string sessionId) {
  host.sessionId = std::move(sessionId);
  const auto active = host.device.find("activeSessionId");
  const bool registered = host.device.value("status", std::string()) == "active" &&
                          active != host.device.end() && active->is_string() &&
                          active->get_ref<const std::string&>() == host.sessionId;
  if (!registered) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "This Mac session is no longer registered: a newer launch of Trevix Rivu "
                        "replaced it.");
  }
  return host;
}

}  // namespace trevix
