#pragma once

// For tests of the stores' mechanics rather than of their rules: every path open, except the
// accounts, which belong to their signed-in user (the stores themselves refuse what no rule
// allows).

#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/realtime_access_rules.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix::test {

inline void addOpenRules(AccessRules& rules) {
  rules.add("{path=**}", [](const AccessRequest&) { return true; });
  rules.add(std::string(kAccountsPattern), accountOwnerRule);
}

inline void addOpenRules(RealtimeAccessRules& rules) {
  rules.add("{path=**}", [](const RealtimeAccessRequest&) { return true; });
}

// `server` (a pointer to a store) with addOpenRules applied.
template <typename Pointer>
Pointer withOpenRules(Pointer server) {
  addOpenRules(server->rules());
  return server;
}

// A sign-in server in memory for tests that connect clients to a store directly.
inline std::shared_ptr<EmbeddedAuthServer> memoryAuthServer(Clock& clock) {
  return std::make_shared<EmbeddedAuthServer>(":memory:", AuthTokenSigner::withRandomKey(), clock);
}

// Signs `client` (a document store or realtime tree) in as `uid` with a fresh session of `auth`,
// or signs it out.
template <typename Client>
void signIn(Client& client, EmbeddedAuthServer& auth, const std::optional<std::string>& uid) {
  client.setSessionToken(
      uid ? std::optional<std::string>(
                auth.signInWithCustomToken(auth.createCustomToken(*uid)).sessionToken)
          : std::nullopt);
  client.setSignedInUser(uid);
}

}  // namespace trevix::test
