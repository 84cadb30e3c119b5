/*
 * Maps the two steps of e-mail sign-in to wire maps and back. Requests are read through
 * signInText, which turns bad fields into empty text, so a request's fromMap accepts any payload.
 * Answers are read with an answer reader, which also accepts older or shorter key names that toMap
 * does not write. The challengeId from the first answer is carried in the second request.
 */
#include "backend/contract/email_sign_in_callables.h"

#include "backend/contract/callable.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

namespace {

// Any payload: a field that is missing, mistyped, or in no map at all reads empty.
std::string signInText(const Value& map, const char* key) {
  // Tested before a reader is made, so a null, list or plain string payload never reaches
  // payloadReader. Within a map, {"email": 7} also gives "".
  if (!map.is_object()) return {};
  return payloadReader(map).lenientText(key);
}

}  // namespace

Value RequestEmailOtp::Request::toMap() const {
  return FieldWriter(3)
      .text("email", email)
      .text("deviceId", deviceId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

RequestEmailOtp::Request RequestEmailOtp::Request::fromMap(const Value& map) {
  return Request{.email = signInText(map, "email"),
                 .deviceId = signInText(map, "deviceId"),
                 .idempotencyKey = signInText(map, "idempotencyKey")};
}

Value RequestEmailOtp::Answer::toMap() const {
  return FieldWriter(4)
      .text("challengeId", challengeId)
      .text("resendAvailableAtIso8601", resendAvailableAtIso8601)
      .text("expiresAtIso8601", expiresAtIso8601)
      .textIfPresent("debugOtp", debugOtp)
      .take();
}

RequestEmailOtp::Answer RequestEmailOtp::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  std::optional<std::string> debugOtp;
  // The type test makes a null or a number read as absent, so an odd debugOtp cannot spoil an
  // otherwise good answer.
  if (r.value("debugOtp").is_string()) debugOtp = r.text("debugOtp");
  return Answer{.challengeId = r.text("challengeId"),
                .resendAvailableAtIso8601 =
                    r.text({"resendAvailableAtIso8601", "resendAvailableAt"}),
                .expiresAtIso8601 = r.text({"expiresAtIso8601", "expiresAt"}),
                .debugOtp = std::move(debugOtp)};
}

Value VerifyEmailOtp::Request::toMap() const {
  return FieldWriter(5)
      .text("challengeId", challengeId)
      .text("email", email)
      .text("rivu", code)
      .text("deviceId", deviceId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

VerifyEmailOtp::Request VerifyEmailOtp::Request::fromMap(const Value& map) {
  return Request{.challengeId = signInText(map, "challengeId"),
                 .email = signInText(map, "email"),
                 .code = signInText(map, "rivu"),
                 .deviceId = signInText(map, "deviceId"),
                 .idempotencyKey = signInText(map, "idempotencyKey")};
}

Value VerifyEmailOtp::Answer::toMap() const {
  return FieldWriter(3)
      .text("customToken", customToken)
      .flag("isNewAccount", isNewAccount)
      .textIfPresent("personalOrganizationId", personalOrganizationId)
      .take();
}

VerifyEmailOtp::Answer VerifyEmailOtp::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  std::optional<std::string> organization;
  // The first key that holds a string wins, even an empty one. With personalOrganizationId null
  // and personalOrgId "o1" the result is "o1"; without the break, the second key would replace the
  // first.
  for (const char* key : {"personalOrganizationId", "personalOrgId"}) {
    if (r.value(key).is_string()) {
      organization = r.text(key);
      break;
    }
  }
  return Answer{.customToken = r.lenientText("customToken"),
                .isNewAccount = r.trueTest("isNewAccount"),
                .personalOrganizationId = std::move(organization)};
}

}  // namespace trevix::contract
