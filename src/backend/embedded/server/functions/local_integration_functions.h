#pragma once

// Local integration: a validated candidate of a repository without a code host is squashed into
// the host's managed default branch. Under the run lease, "prepareLocalRunIntegration" marks the
// candidate ready (merge-authorized or for review), "authorizeLocalRunIntegration" grants the
// squash of exactly that candidate onto the default-branch revision the host named (kept on the
// run with the lease fence it was granted under; only that host may act on it),
// "recordLocalRunIntegration" records the squash, and "abandonLocalRunIntegration" withdraws an
// authorization whose squash never landed or was rolled back. "recoverLocalRunIntegration" is
// the host's question after a restart, without a lease, on the authority of the authorization id
// and its fence: "inspect" answers how the integration must end (resume, rollback, complete or
// resolved), "complete" finishes a recorded integration and the run, "confirmRollback" records
// that the managed branch was restored.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule localIntegrationFunctions();

}  // namespace trevix
