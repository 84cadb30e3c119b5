#pragma once

// The live preview family. A member asks for a preview of a project ("requestLivePreview"): the
// backend picks one of the account's hosts with a registered session (or, when several are
// online and none was named, answers with the choice) and writes a request document into the
// caller's account. The chosen host claims it, reports start-up phases, the surface it found and
// readiness with its relay's public address, or a failure; the requester stops it, and while it
// is ready hands out single-use capabilities (a phone link, an access for the remote connection)
// that the host redeems once through "redeemLivePreviewAccess". Capabilities and browser tokens
// are kept only as digests in documents no client reaches. A member's browser proves itself with
// "verifyPreviewBrowser". Requests that are not kept alive end at their expiry, applied when the
// request is next touched.

#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/function_module.h"

#include <chrono>
#include <string>
#include <string_view>

namespace trevix {

// Server-owned capability records, by digest: clients have no access to them.
inline const std::string kLivePreviewGrants = contract::backendPath({"livePreviewGrants"});
inline const std::string kPreviewBrowserTokens = contract::backendPath({"previewBrowserTokens"});

// The public domain of the quick-tunnel relay (a ready request's address lies below it) and the
// domain of the functions host that serves "/openLivePreview".
inline constexpr std::string_view kQuickTunnelDomain = "quick-tunnel.trevix-rivu.net";
inline constexpr std::string_view kFunctionsHostDomain = "functions.trevix-rivu.net";

inline constexpr std::chrono::minutes kLivePreviewRequestLifetime{30};
inline constexpr std::chrono::minutes kLivePreviewLinkLifetime{10};
inline constexpr std::chrono::minutes kLivePreviewAccessLifetime{2};
inline constexpr std::chrono::minutes kPreviewBrowserTokenLifetime{60};

FunctionModule livePreviewFunctions();

}  // namespace trevix
