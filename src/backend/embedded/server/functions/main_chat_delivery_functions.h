#pragma once

// What a host reports under a Main Chat lease, kept on the generation document where the lane's
// watchers read it: "recordMainChatCheckpoint" and "recordMainChatPullRequest" (a repeat of the
// same report is answered again; the same checkpoint id with another commit is "already-exists"),
// "integrateMainChatMerge" (a local integration under the generation's local-integration
// authorization, or a remote merge of the generation's pull request through the configured code
// host when its merge is authorized),
// "completeMainChatMerge" (the generation completes and the lane moves to a new one),
// "rollbackMainChatLocalIntegration" (an unconfirmed local integration is undone and the change
// returns to review), and "prepareMainChatDiscard" / "completeMainChatDiscard" (under the
// generation's discard authorization, the lane moves to a new generation).

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule mainChatDeliveryFunctions();

}  // namespace trevix
