#pragma once

// The callables of signing in by an e-mail code: requesting a code for an address and device,
// and verifying the typed code for a custom token. Callers are not signed in yet; the payload is
// read leniently (a missing or mistyped field reads empty) so that the server's own checks say in
// the sign-in's words what is wrong.

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct RequestEmailOtp {
  static constexpr std::string_view kName = "requestEmailOtp";

  struct Request {
    std::string email;
    std::string deviceId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string challengeId;
    std::string resendAvailableAtIso8601;
    std::string expiresAtIso8601;
    // Only from a backend in development mode.
    std::optional<std::string> debugOtp;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct VerifyEmailOtp {
  static constexpr std::string_view kName = "verifyEmailOtp";

  struct Request {
    std::string challengeId;
    std::string email;
    std::string code;  // on the wire as "rivu"
    std::string deviceId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string customToken;  // the client refuses an empty one
    bool isNewAccount = false;
    std::optional<std::string> personalOrganizationId;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
