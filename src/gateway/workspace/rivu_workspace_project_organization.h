#pragma once

// What the workspace gateway's operation families take from its core.

#include <qcoro/qcorotask.h>

#include <functional>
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
// state on a change) before an operation reads it.
using RivuWorkspaceAccountReconciler = std::function<void()>;

}  // namespace trevix
