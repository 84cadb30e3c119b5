#pragma once

// The server side of sign-in by e-mail code: "requestEmailOtp" draws a code for an address and
// device, mails it and answers with the challenge; "verifyEmailOtp" checks a typed code against
// its challenge and answers with a custom token of the address's account. Callers need no
// sign-in, so a repeated request is recognised by its address, device and idempotency key
// together (never by the key alone, which another caller could choose).
//
// Challenges, request counts and the answers kept for retries are documents the backend owns
// (clients have no access), read and written through the handler's ServerContext: a restart of
// the backend keeps the codes in flight. The service itself holds no state. Lives on the event
// loop; each call runs to its end without suspending.

#include "backend/contract/backend_paths.h"
#include "backend/contract/email_sign_in_callables.h"
#include "base/value.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace trevix {

class ServerContext;
class SignInCodeDelivery;

// The collections of the service's documents; clients have no access to them.
inline const std::string kSignInChallenges = contract::backendPath({"emailSignInChallenges"});
inline const std::string kSignInRequestCounts = contract::backendPath({"emailSignInRequestCounts"});
inline const std::string kSignInLatestChallenges =
    contract::backendPath({"emailSignInLatestChallenges"});
inline const std::string kSignInKeptAnswers = contract::backendPath({"emailSignInKeptAnswers"});
inline const std::array<std::string, 4> kSignInCollections = {
    kSignInChallenges, kSignInRequestCounts, kSignInLatestChallenges, kSignInKeptAnswers};

class EmailSignInService {
 public:
  // Makes the account of a verified address ready (its user record and account document, the
  // writes waiting in the context) and tells whether it is new; throws on failure.
  using AccountIssuer = std::function<bool(ServerContext& context, const std::string& accountId,
                                           const std::string& address)>;

  // With `developmentMode` the answer to a request also carries the code ("debugOtp"), for tests
  // and local development only.
  EmailSignInService(std::shared_ptr<SignInCodeDelivery> delivery, bool developmentMode,
                     AccountIssuer issuer = &EmailSignInService::issueAccount);
  ~EmailSignInService();

  // Both commit what they changed before they answer (a wrong code counts even though the call
  // fails) and throw CallableError with the status codes the client turns into its sentences.
  contract::RequestEmailOtp::Answer request(ServerContext& context,
                                            const contract::RequestEmailOtp::Request& given) const;
  contract::VerifyEmailOtp::Answer verify(ServerContext& context,
                                          const contract::VerifyEmailOtp::Request& given) const;

  // The account of an address: the same for every sign-in of that address.
  static std::string accountIdFor(const std::string& address);

  // The default issuer: the user record keeps a name the user chose; the account document and
  // the account's personal organization are written once, on the first sign-in.
  static bool issueAccount(ServerContext& context, const std::string& accountId,
                           const std::string& address);

 private:
  std::shared_ptr<SignInCodeDelivery> m_delivery;
  bool m_developmentMode;
  AccountIssuer m_issuer;
};

}  // namespace trevix
