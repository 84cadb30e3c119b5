#pragma once

// The access rules of the paths the application's gateways use, for documents, the realtime tree
// and object storage. Everything else is refused (no rule, no access). Paths the backend owns
// are read-only for clients: the backend's functions and triggers write them past the rules.

#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/server/realtime_access_rules.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class HostSessionProofs;

// A launch that holds a live lease over a conversation key's runtime entries.
struct RuntimeLeaseHolder {
  std::string accountId;
  std::string sessionId;
};

// The launches holding a live lease of a conversation key (organization, project, conversation
// key: a conversation id, or "ticket-" + ticket id): a turn lease in the conversation, or for a
// ticket key a turn that targets the ticket or the ticket's run lease. The conversation functions
// provide it; without it nobody holds one.
using TurnLeaseHolder = std::function<std::vector<RuntimeLeaseHolder>(
    const std::string& organizationId, const std::string& projectId,
    const std::string& conversationId)>;

// Whether `uid` is an active member of the organization (its membership document says so).
bool isActiveMember(const AccessRequest& request, const std::string& organizationId);
bool isActiveMember(const RealtimeAccessRequest& request, const std::string& organizationId);

// `clock` is the server's: leases that documents prove are judged on it. It must outlive the
// rules.
void addBackendDocumentRules(AccessRules& rules, Clock& clock);
// Beside addDefaultRealtimeRules (which the realtime server holds). `leaseHolder` is consulted on
// every write of a conversation's runtime entries, and `hostSessions` for whether the writing
// connection proved the holder's session (without it, nobody writes them).
void addBackendRealtimeRules(RealtimeAccessRules& rules,
                             std::function<const TurnLeaseHolder*()> leaseHolder,
                             std::shared_ptr<const HostSessionProofs> hostSessions);
void addBackendStorageRules(AccessRules& rules);

}  // namespace trevix
