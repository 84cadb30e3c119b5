#include "backend/embedded/server/functions/email_sign_in_service.h"

#include "backend/api/callable_error.h"
#include "backend/embedded/server/functions/sign_in_mailbox.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "base/clock.h"
#include "base/crypto.h"

#include <utility>

namespace trevix {

namespace {

using namespace email_code;

constexpr std::size_t kMaximumDeviceIdSize = 160;

std::string textAt(const Value& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string requiredAddress(const Value& payload) {
  std::optional<std::string> address = normalizedAddress(textAt(payload, "email"));
  if (!address) throw CallableError("invalid-argument", "Enter a valid email address.");
  return *std::move(address);
}

std::string requiredDeviceId(const Value& payload) {
  std::string deviceId = textAt(payload, "deviceId");
  if (deviceId.empty() || deviceId.size() > kMaximumDeviceIdSize) {
    throw CallableError("invalid-argument", "The device identifier is invalid.");
  }
  return deviceId;
}

std::string_view messageOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::spent:
      return "That code is no longer available.";
    case Verdict::otherRequester:
    case Verdict::wrongCode:
      return "That code could not be verified.";
    case Verdict::expired:
      return "That code expired.";
    case Verdict::attemptsUsedUp:
      return "Too many attempts.";
    case Verdict::accepted:
      break;
  }
  return "";
}

}  // namespace

EmailSignInService::EmailSignInService(Clock& clock, std::shared_ptr<SignInCodeDelivery> delivery,
                                       AccountIssuer issuer, bool developmentMode)
    : m_clock(clock),
      m_delivery(std::move(delivery)),
      m_issuer(std::move(issuer)),
      m_developmentMode(developmentMode) {}

EmailSignInService::~EmailSignInService() = default;

// Derived, so it is stable without a lookup; an account id grants nothing by itself (every path
// checks the signed-in session).
std::string EmailSignInService::accountIdFor(const std::string& address) {
  return "acct_" + sha256Hex("trevix-rivu-account\n" + address).substr(0, 28);
}

void EmailSignInService::forgetStale(Instant now) {
  // An expired challenge is kept for another lifetime, so that a late code is told it expired.
  for (auto it = m_challenges.begin(); it != m_challenges.end();) {
    it = now >= it->second.expiresAt + kCodeLifetime ? m_challenges.erase(it) : std::next(it);
  }
  for (auto it = m_latest.begin(); it != m_latest.end();) {
    const bool gone = !m_challenges.contains(it->second.first) && now >= it->second.second;
    it = gone ? m_latest.erase(it) : std::next(it);
  }
  for (auto it = m_answers.begin(); it != m_answers.end();) {
    it = now >= it->second.until ? m_answers.erase(it) : std::next(it);
  }
  for (auto it = m_requestsByAddress.begin(); it != m_requestsByAddress.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kRequestWindow) times.pop_front();
    it = times.empty() ? m_requestsByAddress.erase(it) : std::next(it);
  }
}

const Value* EmailSignInService::keptAnswer(const AnswerKey& key, Instant now) const {
  const auto it = m_answers.find(key);
  return it != m_answers.end() && now < it->second.until ? &it->second.answer : nullptr;
}

Value EmailSignInService::request(const Value& payload) {
  const std::string address = requiredAddress(payload);
  const std::string deviceId = requiredDeviceId(payload);
  const std::string key = requiredIdempotencyKey(payload);
  const Instant now = m_clock.now();
  const AnswerKey answerKey{"request", address, deviceId, key};
  if (const Value* kept = keptAnswer(answerKey, now)) return *kept;
  // Expired challenges are dropped only after a kept answer had its chance, so that a retry of a
  // verified request still finds its answer.
  forgetStale(now);

  auto& requests = m_requestsByAddress[address];
  if (static_cast<int>(requests.size()) >= kRequestsPerWindow) {
    throw CallableError("resource-exhausted", "Too many codes were requested for this address.");
  }
  const auto latest = m_latest.find({address, deviceId});
  if (latest != m_latest.end() && now < latest->second.second) {
    throw CallableError("resource-exhausted", "A new code can be requested shortly.",
                        Value{{"resendAvailableAtIso8601", latest->second.second.toIso8601()}});
  }

  Challenge challenge;
  challenge.id = toHex(secureRandomBytes(16));
  challenge.address = address;
  challenge.deviceId = deviceId;
  const std::string code = drawCode();
  challenge.digest = codeDigest(challenge.id, code);
  challenge.expiresAt = now + kCodeLifetime;
  try {
    m_delivery->deliver(address, code, challenge.expiresAt);
  } catch (const std::exception&) {
    throw CallableError("unavailable", "The sign-in code could not be sent.", nullptr,
                        std::current_exception());
  }
  // Only the newest code of an address and device counts.
  if (latest != m_latest.end()) {
    const auto previous = m_challenges.find(latest->second.first);
    if (previous != m_challenges.end()) previous->second.used = true;
  }
  const Instant resendAt = now + kResendInterval;
  m_latest[{address, deviceId}] = {challenge.id, resendAt};
  requests.push_back(now);

  Value answer = Value::object();
  answer["challengeId"] = challenge.id;
  answer["resendAvailableAtIso8601"] = resendAt.toIso8601();
  answer["expiresAtIso8601"] = challenge.expiresAt.toIso8601();
  if (m_developmentMode) answer["debugOtp"] = code;
  m_answers[answerKey] = KeptAnswer{answer, challenge.expiresAt};
  m_challenges.emplace(challenge.id, std::move(challenge));
  return answer;
}

Value EmailSignInService::verify(const Value& payload) {
  const std::string challengeId = textAt(payload, "challengeId");
  if (challengeId.empty()) throw CallableError("invalid-argument", "The challenge is missing.");
  const std::string address = requiredAddress(payload);
  const std::string deviceId = requiredDeviceId(payload);
  const std::string code = textAt(payload, "rivu");
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) {
    throw CallableError("invalid-argument", "Enter the six-digit code from your email.");
  }
  const std::string key = requiredIdempotencyKey(payload);
  const Instant now = m_clock.now();
  const AnswerKey answerKey{"verify:" + challengeId, address, deviceId, key};
  if (const Value* kept = keptAnswer(answerKey, now)) return *kept;
  forgetStale(now);

  const auto it = m_challenges.find(challengeId);
  if (it == m_challenges.end()) {
    // Unknown and expired-and-forgotten challenges look alike to the caller.
    throw CallableError("failed-precondition", std::string(messageOf(Verdict::spent)));
  }
  Challenge& challenge = it->second;
  const Verdict verdict = check(challenge, address, deviceId, code, now);
  if (verdict == Verdict::wrongCode) {
    ++challenge.attempts;
    throw CallableError(std::string(statusOf(verdict)), std::string(messageOf(verdict)),
                        Value{{"attemptsRemaining", kMaximumAttempts - challenge.attempts}});
  }
  if (verdict != Verdict::accepted) {
    throw CallableError(std::string(statusOf(verdict)), std::string(messageOf(verdict)));
  }
  // Spent only once the account is issued: a failure there leaves the code usable for a retry.
  const IssuedSignIn issued = m_issuer(accountIdFor(address), address);
  challenge.used = true;
  Value answer = Value::object();
  answer["customToken"] = issued.customToken;
  answer["isNewAccount"] = issued.isNewAccount;
  m_answers[answerKey] = KeptAnswer{answer, challenge.expiresAt};
  return answer;
}

}  // namespace trevix
