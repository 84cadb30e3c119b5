/*
 * Writes and reads the fields by which a host installation or one of its launches identifies
 * itself, for the other callables to embed in their payloads. Reading checks every field, and a
 * launch builds on the installation's reader, so both share one rule for the id and the proof.
 */
#include "backend/contract/host_launch.h"

#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

#include <algorithm>
#include <cstddef>

namespace trevix::contract {

namespace {

constexpr std::size_t kHostProofLength = 43;

bool isBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The proof is a secret: a failure names where it was, never what was sent.
std::string hostProofField(const FieldReader& r) {
  const Value& value = r.value("hostProof");
  if (value.is_string()) {
    const std::string& proof = value.get_ref<const std::string&>();
    // Both tests are needed: the length alone would admit other characters, and the "=" of padded
    // base64 is refused.
    if (proof.size() == kHostProofLength &&
        std::all_of(proof.begin(), proof.end(), isBase64UrlCharacter)) {
      return proof;
    }
  }
  // This call must not return, since the function has no value to give after it.
  r.fail("a host proof", "hostProof");
}

}  // namespace

void HostInstallation::writeTo(FieldWriter& writer) const {
  writer.text("hostId", hostId).text("hostProof", hostProof);
}

HostInstallation HostInstallation::readFrom(const FieldReader& r) {
  return HostInstallation{.hostId = identifierField(r, "hostId"), .hostProof = hostProofField(r)};
}

void HostLaunch::writeTo(FieldWriter& writer, const char* sessionKey) const {
  writer.text("hostId", hostId).text(sessionKey, sessionId).text("hostProof", hostProof);
}

HostLaunch HostLaunch::readFrom(const FieldReader& r, const char* sessionKey) {
  // The server's checks run in this order: installation first, then its session.
  HostInstallation installation = HostInstallation::readFrom(r);
  // The session is checked last although it is written between the id and the proof, so a bad
  // proof is reported before a bad session.
  return HostLaunch{.hostId = std::move(installation.hostId),
                    .sessionId = identifierField(r, sessionKey),
                    .hostProof = std::move(installation.hostProof)};
}

}  // namespace trevix::contract
