#pragma once

// For tests of the stores' mechanics rather than of their rules: every path open, except the
// accounts, which belong to their signed-in user (the stores themselves refuse what no rule
// allows).

#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/server/realtime_access_rules.h"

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

}  // namespace trevix::test
