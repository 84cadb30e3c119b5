#pragma once

// The Main Chat lane lease. A project's lane document names its current generation (one change
// attempt of the project's Main Chat); "claimMainChatChange" grants one launch of a registered
// host a fenced lease of it (nothing is available while another launch holds a live lease, the
// change is paused or it has ended), or, for a stop cleanup, the lease of a paused generation
// this host held when it stopped at that control sequence. "renewMainChatChange" keeps the lease
// and answers the generation, its status and any discard authorization; "releaseMainChatChange"
// gives the change back to the queue and "failMainChatChange" ends it in errors. Every call under
// the lease is refused "aborted" once its token or fence is not the generation's current one.
// Tokens are kept only as digests, so a repeated claim by the launch that holds the lease is
// answered with a new lease (new token, higher fence) rather than the first answer again.

#include "backend/embedded/server/function_module.h"

#include <chrono>

namespace trevix {

// How long a clock-bound Main Chat lease lasts after its claim or last renewal.
inline constexpr std::chrono::minutes kMainChatLeaseDuration{5};

FunctionModule mainChatLeaseFunctions();

}  // namespace trevix
