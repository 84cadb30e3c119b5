#pragma once

// The host folder family: "requestHostFolderOperation" writes a request document for one Mac of
// the caller's account (its registered launch session) to carry out; "completeHostFolderOperation"
// lets that Mac, proving itself, mark the request completed with its answer or failed with a text.
// Only these callables write request documents; the client reads and deletes its own.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule hostFolderFunctions();

}  // namespace trevix
