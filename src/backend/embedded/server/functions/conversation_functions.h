#pragma once

// The family of project conversations. The backend turns each new message ingress entry into the
// durable message document (a sequence number per conversation, the server's creation time,
// "queued" for a host; an id already stored is never overwritten) and its conversation feed
// entry; the entry itself stays as the work signal of the sender's hosts. Callables:
// "openProjectConversation", "controlProjectConversation", "clearProjectConversation",
// "retryProjectConversationMessage", "recordProjectPreviewLaunchIssue" and
// "openConversationFeed" (backfill of a feed from the durable messages, in batches behind a
// cursor). Each checks that the caller is an active member of the organization.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule conversationFunctions();

}  // namespace trevix
