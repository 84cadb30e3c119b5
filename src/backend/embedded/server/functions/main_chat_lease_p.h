#pragma once

// What the Main Chat families share: where the lane and its generations live, and the check of
// a call made under a Main Chat lease.

#include "backend/contract/main_chat_callables.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "base/value.h"

#include <cstdint>
#include <string>

namespace trevix {

class ServerContext;

namespace main_chat {

std::string lanePath(const std::string& organizationId, const std::string& projectId);
std::string generationPath(const std::string& organizationId, const std::string& projectId,
                           const std::string& generationId);
// The generation as the host reads it: without the lease token's digest.
Value publicGeneration(const Value& generation, const std::string& generationId);
// Ends the lease on the generation; the fence stays so the next one is higher.
void clearMainChatHolder(Value& generation);

struct HeldMainChatLease {
  AuthenticatedHost host;
  std::string organizationId;
  std::string projectId;
  std::string generationId;
  std::string path;
  std::int64_t fence = 0;
  std::string tokenDigest;
  Value generation;
};

// The caller, its identity and its lease, before the generation is read.
HeldMainChatLease mainChatLeaseCaller(ServerContext& context,
                                      const contract::MainChatLeaseHold& hold);
// Loads the generation into `held`; "aborted" unless the lease is its current, live one.
void requireCurrentMainChatLease(ServerContext& context, HeldMainChatLease& held);

}  // namespace main_chat
}  // namespace trevix
