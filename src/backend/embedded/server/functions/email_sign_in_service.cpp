#include "backend/embedded/server/functions/email_sign_in_service.h"

#include "backend/api/authentication.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/functions/email_code_rules.h"
#include "backend/embedded/server/functions/personal_organization.h"
#include "backend/embedded/server/functions/sign_in_mailbox.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/crypto.h"

#include <initializer_list>
#include <optional>
#include <utility>

namespace trevix {

namespace {

using namespace email_code;

constexpr std::size_t kMaximumDeviceIdSize = 160;

// Each of the service's documents carries "forgetAt": from then on it counts as gone, and the
// next call removes it. Challenges are named by their id, request counts by address, the latest
// challenge by address and device, kept answers by operation, address, device and key.
std::string pathOf(const std::string& collection, const std::string& id) {
  return collection + "/" + id;
}

// Addresses, devices and keys may hold characters that a document id cannot, so documents are
// named by a digest of their parts (each prefixed by its length, so no two lists share one).
std::string documentId(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) {
    joined += std::to_string(part.size()) + ":";
    joined += part;
  }
  return sha256Hex(joined);
}

const BackendValue* signInFieldOf(const DocumentData& data, const char* key,
                                  BackendValue::Kind kind) {
  const auto it = data.find(key);
  return it != data.end() && it->second.kind() == kind ? &it->second : nullptr;
}

std::optional<Instant> instantOf(const DocumentData& data, const char* key) {
  const BackendValue* value = signInFieldOf(data, key, BackendValue::Kind::Timestamp);
  return value ? std::optional<Instant>(value->asTimestamp()) : std::nullopt;
}

// The document's data while it has not reached its "forgetAt".
std::optional<DocumentData> live(ServerContext& context, const std::string& path, Instant now) {
  std::optional<DocumentData> data = context.get(path);
  if (!data) return std::nullopt;
  const std::optional<Instant> forgetAt = instantOf(*data, "forgetAt");
  if (!forgetAt || now >= *forgetAt) return std::nullopt;
  return data;
}

void forgetStale(ServerContext& context, Instant now) {
  for (const std::string& collection : kSignInCollections) {
    const Query stale = Query(CollectionReference(collection))
                            .where("forgetAt", FilterOperator::LessThanOrEqual, BackendValue(now));
    for (const auto& document : context.query(stale)) context.remove(document.path);
  }
}

Challenge challengeOf(const std::string& id, const DocumentData& data) {
  const BackendValue* attempts = signInFieldOf(data, "attempts", BackendValue::Kind::Integer);
  const BackendValue* used = signInFieldOf(data, "used", BackendValue::Kind::Boolean);
  return Challenge{
      .id = id,
      .address = storedText(data, "address"),
      .deviceId = storedText(data, "deviceId"),
      .digest = storedText(data, "digest"),
      .expiresAt = instantOf(data, "expiresAt").value_or(Instant()),
      .attempts = attempts ? static_cast<int>(attempts->asInteger()) : kMaximumAttempts,
      // A document that does not say counts as spent.
      .used = used ? used->asBool() : true,
  };
}

DocumentData challengeData(const Challenge& challenge) {
  // An expired challenge is kept for another lifetime, so that a late code is told it expired.
  return DocumentData{{"address", challenge.address},
                      {"deviceId", challenge.deviceId},
                      {"digest", challenge.digest},
                      {"expiresAt", challenge.expiresAt},
                      {"attempts", challenge.attempts},
                      {"used", challenge.used},
                      {"forgetAt", challenge.expiresAt + kCodeLifetime}};
}

std::string requiredAddress(const std::string& email) {
  std::optional<std::string> address = normalizedAddress(email);
  if (!address) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "Enter a valid email address.");
  }
  return *std::move(address);
}

std::string requiredDeviceId(const std::string& deviceId) {
  if (deviceId.empty() || deviceId.size() > kMaximumDeviceIdSize) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "The device identifier is invalid.");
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

std::optional<Value> keptAnswer(ServerContext& context, const std::string& path, Instant now) {
  const std::optional<DocumentData> kept = live(context, path, now);
  if (!kept) return std::nullopt;
  std::optional<Value> answer = tryParseJson(storedText(*kept, "answer"));
  return answer && answer->is_object() ? std::move(answer) : std::nullopt;
}

// Kept as its text, so that a retry gets the answer in its own key order.
void keepAnswer(ServerContext& context, const std::string& path, const Value& answer,
                Instant until) {
  context.set(path, DocumentData{{"answer", answer.dump()}, {"forgetAt", until}});
}

}  // namespace

EmailSignInService::EmailSignInService(std::shared_ptr<SignInCodeDelivery> delivery,
                                       bool developmentMode, AccountIssuer issuer)
    : m_delivery(std::move(delivery)),
      m_developmentMode(developmentMode),
      m_issuer(std::move(issuer)) {}

EmailSignInService::~EmailSignInService() = default;

// Derived, so it is stable without a lookup; an account id grants nothing by itself (every path
// checks the signed-in session).
std::string EmailSignInService::accountIdFor(const std::string& address) {
  return "acct_" + sha256Hex("trevix-rivu-account\n" + address).substr(0, 28);
}

bool EmailSignInService::issueAccount(ServerContext& context, const std::string& accountId,
                                      const std::string& address) {
  const std::optional<AuthUser> known = context.user(accountId);
  context.setUserProfile(AuthUser{accountId, known ? known->displayName : std::nullopt, address});
  const std::string path = contract::accountPath(accountId);
  // The read makes the commit fail "aborted" when another sign-in created the document first.
  if (context.get(path)) return false;
  providePersonalOrganization(context, accountId);
  const std::string now = context.clock().now().toIso8601();
  context.set(path, DocumentData{{"accountId", accountId},
                                 {"email", address},
                                 {"createdAt", BackendValue::serverTimestamp()},
                                 {"createdAtIso8601", now},
                                 {"updatedAt", BackendValue::serverTimestamp()},
                                 {"updatedAtIso8601", now}});
  return true;
}

contract::RequestEmailOtp::Answer EmailSignInService::request(
    ServerContext& context, const contract::RequestEmailOtp::Request& given) const {
  const std::string address = requiredAddress(given.email);
  const std::string deviceId = requiredDeviceId(given.deviceId);
  const std::string key = checkedIdempotencyKey(given.idempotencyKey);
  const Instant now = context.clock().now();
  const std::string answerPath =
      pathOf(kSignInKeptAnswers, documentId({"request", address, deviceId, key}));
  // The code itself is never kept, so a retry in development mode goes without it.
  if (std::optional<Value> kept = keptAnswer(context, answerPath, now)) {
    return contract::RequestEmailOtp::Answer::fromMap(*kept);
  }
  forgetStale(context, now);

  const std::string countPath = pathOf(kSignInRequestCounts, documentId({address}));
  BackendValue::List requests;
  if (const auto counted = live(context, countPath, now)) {
    if (const BackendValue* times = signInFieldOf(*counted, "times", BackendValue::Kind::List)) {
      for (const auto& time : times->asList()) {
        if (time.kind() == BackendValue::Kind::Timestamp &&
            now - time.asTimestamp() < kRequestWindow) {
          requests.push_back(time);
        }
      }
    }
  }
  if (static_cast<int>(requests.size()) >= kRequestsPerWindow) {
    throw CallableError(std::string(backend_code::kResourceExhausted),
                        "Too many codes were requested for this address.");
  }
  const std::string latestPath = pathOf(kSignInLatestChallenges, documentId({address, deviceId}));
  const std::optional<DocumentData> latest = live(context, latestPath, now);
  if (latest) {
    const Instant resendAt = instantOf(*latest, "resendAt").value_or(Instant());
    if (now < resendAt) {
      throw CallableError(std::string(backend_code::kResourceExhausted),
                          "A new code can be requested shortly.",
                          Value{{"resendAvailableAtIso8601", resendAt.toIso8601()}});
    }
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
    throw CallableError(std::string(backend_code::kUnavailable),
                        "The sign-in code could not be sent.", nullptr,
                        std::current_exception());
  }
  // Only the newest code of an address and device counts.
  if (latest) {
    const std::string previousId = storedText(*latest, "challengeId");
    const std::string previousPath = pathOf(kSignInChallenges, previousId);
    if (const auto previous =
            previousId.empty() ? std::nullopt : live(context, previousPath, now)) {
      Challenge spent = challengeOf(previousId, *previous);
      spent.used = true;
      context.set(previousPath, challengeData(spent));
    }
  }
  const Instant resendAt = now + kResendInterval;
  const Instant challengeForgetAt = challenge.expiresAt + kCodeLifetime;
  context.set(latestPath, DocumentData{{"challengeId", challenge.id},
                                       {"resendAt", resendAt},
                                       {"forgetAt", challengeForgetAt}});
  requests.emplace_back(now);
  context.set(countPath,
              DocumentData{{"times", std::move(requests)}, {"forgetAt", now + kRequestWindow}});
  context.set(pathOf(kSignInChallenges, challenge.id), challengeData(challenge));

  contract::RequestEmailOtp::Answer answer{.challengeId = challenge.id,
                                           .resendAvailableAtIso8601 = resendAt.toIso8601(),
                                           .expiresAtIso8601 = challenge.expiresAt.toIso8601()};
  keepAnswer(context, answerPath, answer.toMap(), challenge.expiresAt);
  context.commit();
  if (m_developmentMode) answer.debugOtp = code;
  return answer;
}

contract::VerifyEmailOtp::Answer EmailSignInService::verify(
    ServerContext& context, const contract::VerifyEmailOtp::Request& given) const {
  const std::string& challengeId = given.challengeId;
  if (challengeId.empty()) {
    throw CallableError(std::string(backend_code::kInvalidArgument), "The challenge is missing.");
  }
  const std::string address = requiredAddress(given.email);
  const std::string deviceId = requiredDeviceId(given.deviceId);
  const std::string& code = given.code;
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "Enter the six-digit code from your email.");
  }
  const std::string key = checkedIdempotencyKey(given.idempotencyKey);
  const Instant now = context.clock().now();
  // Kept for the connection that verified: the same request replayed from elsewhere must not
  // mint a token from a spent code.
  const std::string answerPath =
      pathOf(kSignInKeptAnswers, documentId({"verify", context.caller().connection, challengeId,
                                             address, deviceId, key}));
  // The token is not kept (it is a credential): a retry gets a fresh one for the same account.
  if (const std::optional<Value> kept = keptAnswer(context, answerPath, now)) {
    return {.customToken = context.createCustomToken(kept->value("accountId", "")),
            .isNewAccount = kept->value("isNewAccount", false)};
  }
  forgetStale(context, now);

  const std::string challengePath = pathOf(kSignInChallenges, challengeId);
  const std::optional<DocumentData> stored = live(context, challengePath, now);
  if (!stored) {
    // Unknown and expired-and-forgotten challenges look alike to the caller.
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        std::string(messageOf(Verdict::spent)));
  }
  Challenge challenge = challengeOf(challengeId, *stored);
  const Verdict verdict = check(challenge, address, deviceId, code, now);
  if (verdict == Verdict::wrongCode) {
    ++challenge.attempts;
    context.set(challengePath, challengeData(challenge));
    context.commit();
    throw CallableError(std::string(statusOf(verdict)), std::string(messageOf(verdict)),
                        Value{{"attemptsRemaining", kMaximumAttempts - challenge.attempts}});
  }
  if (verdict != Verdict::accepted) {
    throw CallableError(std::string(statusOf(verdict)), std::string(messageOf(verdict)));
  }
  // The code is spent in the same commit that makes the account: a failure before leaves it
  // usable for a retry.
  const std::string accountId = accountIdFor(address);
  const bool isNewAccount = m_issuer(context, accountId, address);
  contract::VerifyEmailOtp::Answer answer{.customToken = context.createCustomToken(accountId),
                                          .isNewAccount = isNewAccount};
  challenge.used = true;
  context.set(challengePath, challengeData(challenge));
  keepAnswer(context, answerPath, Value{{"accountId", accountId}, {"isNewAccount", isNewAccount}},
             challenge.expiresAt);
  context.commit();
  return answer;
}

}  // namespace trevix
