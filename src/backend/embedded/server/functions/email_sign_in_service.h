#pragma once

// The server side of sign-in by e-mail code: "requestEmailOtp" draws a code for an address and
// device, mails it and answers with the challenge; "verifyEmailOtp" checks a typed code against
// its challenge and answers with a custom token of the address's account. Callers need no
// sign-in, so a repeated request is recognised by its address, device and idempotency key
// together (never by the key alone, which another caller could choose).
//
// Challenges and request counts live in memory: a restart voids the codes in flight, which the
// user asks for again. Lives on the event loop.

#include "backend/embedded/server/functions/email_code_rules.h"
#include "base/value.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace trevix {

class Clock;
class SignInCodeDelivery;

// What signing an account in gives the caller.
struct IssuedSignIn {
  std::string customToken;
  bool isNewAccount = false;
};

class EmailSignInService {
 public:
  // Makes the account of a verified address ready and mints its token; throws on failure.
  using AccountIssuer =
      std::function<IssuedSignIn(const std::string& accountId, const std::string& address)>;

  // With `developmentMode` the answer to a request also carries the code ("debugOtp"), for tests
  // and local development only. The clock must outlive the service.
  EmailSignInService(Clock& clock, std::shared_ptr<SignInCodeDelivery> delivery,
                     AccountIssuer issuer, bool developmentMode = false);
  ~EmailSignInService();

  // Both throw CallableError with the status codes the client turns into its sentences.
  Value request(const Value& payload);
  Value verify(const Value& payload);

  // The account of an address: the same for every sign-in of that address.
  static std::string accountIdFor(const std::string& address);

 private:
  using AnswerKey = std::tuple<std::string, std::string, std::string, std::string>;
  struct KeptAnswer {
    Value answer;
    Instant until;
  };

  void forgetStale(Instant now);
  const Value* keptAnswer(const AnswerKey& key, Instant now) const;

  Clock& m_clock;
  std::shared_ptr<SignInCodeDelivery> m_delivery;
  AccountIssuer m_issuer;
  bool m_developmentMode;
  std::map<std::string, email_code::Challenge> m_challenges;
  std::map<std::string, std::deque<Instant>> m_requestsByAddress;
  // The latest challenge of an address and device, for the resend interval.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, Instant>> m_latest;
  std::map<AnswerKey, KeptAnswer> m_answers;
};

}  // namespace trevix
