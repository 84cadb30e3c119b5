#pragma once

// What the workspace gateway's operation families take from its core. The core hands each family
// these as functions that hold it weakly: once the core went, a lookup fails "cancelled" and the
// account reads as nobody's.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

// The organization of a project, as the workspace gateway resolves it; fails with the state
// error "Project <projectId> is not available." when it cannot.
using RivuProjectOrganizationResolver =
    std::function<QCoro::Task<std::string>(std::string projectId)>;

// The account's primary organization, as the workspace gateway resolves it; fails with the state
// error "The signed-in account changed while loading projects." when the account changes first.
using RivuPrimaryOrganizationResolver = std::function<QCoro::Task<std::string>()>;

// Brings the core's per-account state up to the signed-in account (which resets the families'
// state on a change) before an operation reads it, and returns that account: the uid trimmed,
// empty when nobody is signed in.
using RivuWorkspaceAccountReconciler = std::function<std::string()>;

// The project of a screen conversation identifier; throws the state error "Conversation <id> has
// no project identity." when there is none.
using RivuConversationProjectResolver = std::function<std::string(std::string conversationId)>;

// The organization recorded for a project of the current account, without waiting for it.
using RivuRecordedOrganizationLookup =
    std::function<std::optional<std::string>(const std::string& projectId)>;

// The save of a sketch in flight for the current account, if any.
using RivuPendingSketchSaveLookup = std::function<std::optional<Future<void>>(
    const std::string& projectId, const std::string& sketchId)>;

}  // namespace trevix
