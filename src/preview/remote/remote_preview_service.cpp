/*
 * Obtains a ready live preview request for a project and turns it into a link or an access. The
 * common path picks the project's browser surface, reuses a ready request if allowed, and
 * otherwise creates one and watches it until it settles. If the link or access is then refused in
 * a way that a new request can cure, the path runs once more without reuse. Progress is reported
 * as phase names along the way. Stopping is separate and walks through the project's requests page
 * by page.
 */
#include "preview/remote/remote_preview_service.h"

#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"

#include <array>
#include <string_view>

namespace trevix {

namespace {

// The host's failures that a user or a setup step can act on keep their code.
constexpr std::array<std::string_view, 17> kRuntimeAdapterFailureCodes = {
    "preview_surface_missing",       "preview_surface_count_invalid",
    "runtime_adapter_unavailable",   "web_arguments_invalid",
    "web_command_missing",           "web_local_url_invalid",
    "web_loopback_url_required",     "web_non_loopback_listener",
    "web_preview_loopback_url_required", "web_prepare_arguments_invalid",
    "web_prepare_command_invalid",   "web_prepare_surface_invalid",
    "web_readiness_url_invalid",     "web_root_path_unavailable",
    "web_root_path_unsafe",          "web_surface_required",
    "web_viewport_invalid"};

// These four states end the wait. Three of them are failures, which readyRequest sorts out
// afterwards; the states not listed keep the wait going.
bool isSettled(RivuLivePreviewRequestState state) {
  return state == RivuLivePreviewRequestState::ready ||
         state == RivuLivePreviewRequestState::failed ||
         state == RivuLivePreviewRequestState::stopped ||
         state == RivuLivePreviewRequestState::expired;
}

bool isBrowserAdapter(const std::string& adapterKey) {
  return adapterKey == "web" || adapterKey == "flutterWeb";
}

// Text made only of blanks counts as missing, but text that is kept comes back untrimmed: "  "
// gives the fallback, " a " stays " a ".
std::string nonBlank(const std::optional<std::string>& text, std::string fallback) {
  if (text && !text::trim(*text).empty()) return *text;
  return fallback;
}

}  // namespace

std::shared_ptr<RemotePreviewService> RemotePreviewService::create(Services services) {
  return std::shared_ptr<RemotePreviewService>(new RemotePreviewService(std::move(services)));
}

RemotePreviewService::RemotePreviewService(Services services) : m_services(std::move(services)) {}

// The callback is optional; without one the phases are dropped.
void RemotePreviewService::report(const std::string& phase) const {
  if (m_services.onPhase) m_services.onPhase(phase);
}

// An exception_ptr cannot be inspected directly, so it is thrown again to recover its type. Only a
// RivuFoundationException with one of these three codes leads to a second request; every other
// error reaches the caller as it is.
bool RemotePreviewService::asksForFreshRequest(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& refused) {
    return refused.code() == "failed-precondition" || refused.code() == "deadline-exceeded" ||
           refused.code() == "not-found";
  } catch (...) {
    return false;
  }
}

QCoro::Task<std::optional<std::string>> RemotePreviewService::browserSurfaceId(
    RivuFoundationProject project) {
  // Takes the first list the observation delivers and does not follow later changes.
  const std::vector<RivuPreviewSurface> surfaces =
      co_await m_services.surfaces->observeSurfaces(project.organizationId, project.id).first();
  std::optional<std::string> found;
  for (const RivuPreviewSurface& surface : surfaces) {
    if (!isBrowserAdapter(surface.adapterKey)) continue;
    // An empty archive time counts as not archived.
    if (surface.archivedAtIso8601 && !surface.archivedAtIso8601->empty()) continue;
    // With two live browser surfaces there is no basis for a choice, so this fails. With none the
    // result is empty, and the request is then made without a surface.
    if (found) throw PreviewStateError("The project has more than one registered Preview surface.");
    found = surface.id;
  }
  co_return found;
}

QCoro::Task<RivuLivePreviewRequest> RemotePreviewService::createRequest(
    std::optional<std::string> hostId, RivuFoundationProject project,
    std::optional<std::string> surfaceId) {
  report("waitingForHost");
  // The key comes from the clock, so at 1700000000000000 microseconds it reads
  // "phone-1700000000000000". The repeated ask below changes only hostId and so carries the same
  // key.
  RivuLivePreviewAsk ask{
      .hostId = hostId,
      .idempotencyKey =
          "phone-" + std::to_string(m_services.clock->now().microsecondsSinceEpoch()),
      .keepAlive = true,
      .organizationId = project.organizationId,
      .projectId = project.id,
      .surfaceId = surfaceId};
  RivuLivePreviewRequestResult result = co_await m_services.livePreviews->request(ask);
  // Between several hosts the first one offered serves: the user asked for the project, not for
  // a machine.
  if (result.selectionRequired && !result.eligibleHosts.empty()) {
    ask.hostId = result.eligibleHosts.front().hostId;
    result = co_await m_services.livePreviews->request(ask);
  }
  // Also reached when the second ask brings no request; there is no third ask and no try with the
  // next host.
  if (!result.request) throw PreviewStateError("No Mac is available for Preview.");
  co_return std::move(*result.request);
}

QCoro::Task<RivuLivePreviewRequest> RemotePreviewService::watchUntilSettled(
    RivuLivePreviewRequest request) {
  // Shows the phase the request already carries before the observation delivers its first value.
  report(nonBlank(request.startupPhase, "waitingForHost"));
  const auto self = shared_from_this();
  // The predicate holds only a weak reference, so a callback kept by the observation does not
  // prolong the service's life; self does that for the length of this wait.
  const std::weak_ptr<RemotePreviewService> weak = self;
  // Every value is reported as it is seen; the wait ends with the first settled one.
  const std::optional<RivuLivePreviewRequest> settled =
      co_await m_services.livePreviews->observeRequest(request.id)
          .firstWhere(
              [weak](const std::optional<RivuLivePreviewRequest>& seen) {
                const auto service = weak.lock();
                // A request that has vanished ends the wait as well; the check after it turns the
                // empty value into an error.
                if (!seen) return true;
                if (service) {
                  const bool pending = seen->state == RivuLivePreviewRequestState::pending;
                  // Without a phase from the host the state decides: pending shows
                  // "waitingForHost", anything else "preparingWorkspace".
                  service->report(
                      nonBlank(seen->startupPhase, pending ? "waitingForHost" : "preparingWorkspace"));
                }
                return isSettled(seen->state);
              },
              *m_services.clock, kReadyWait);
  if (!settled) throw PreviewStateError("The Preview request is no longer available. Try again.");
  co_return *settled;
}

// Both ways out throw, and readyRequest relies on that to return only ready requests. The code is
// trimmed before the comparison, so "web_command_missing " still matches; an unlisted code is
// dropped and only the message survives.
void RemotePreviewService::failWith(const RivuLivePreviewRequest& request) {
  const std::string code = text::trim(request.failureCode.value_or(""));
  for (const std::string_view known : kRuntimeAdapterFailureCodes) {
    if (code == known) {
      throw RuntimeAdapterException(
          code, nonBlank(request.failureMessage, "The project does not declare a browser Preview."));
    }
  }
  throw PreviewStateError(nonBlank(request.failureMessage, "The Mac could not open Preview."));
}

QCoro::Task<RivuLivePreviewRequest> RemotePreviewService::readyRequest(
    std::optional<std::string> hostId, RivuFoundationProject project, bool refresh) {
  const auto self = shared_from_this();
  report("checkingConnection");
  const std::optional<std::string> surfaceId = co_await browserSurfaceId(project);
  std::optional<RivuLivePreviewRequest> request;
  // The search needs a surface id, so a project without one goes straight to a new request. A
  // refresh skips the search because it could return the very request that was just refused.
  if (surfaceId && !refresh) {
    request = co_await m_services.livePreviews->findReadyRequest(hostId, project.organizationId,
                                                                 project.id, *surfaceId);
  }
  if (!request) {
    const RivuLivePreviewRequest created = co_await createRequest(hostId, project, surfaceId);
    request = co_await watchUntilSettled(created);
  }
  // Requests that were stopped or have expired end here too, not only failed ones.
  if (request->state != RivuLivePreviewRequestState::ready) failWith(*request);
  co_return std::move(*request);
}

QCoro::Task<std::string> RemotePreviewService::createLink(RivuFoundationProject project,
                                                          std::optional<std::string> hostId) {
  const auto self = shared_from_this();
  const RivuLivePreviewRequest request = co_await readyRequest(hostId, project);
  std::exception_ptr refused;
  try {
    co_return co_await m_services.livePreviews->createLink(request.id);
  } catch (...) {
    // The error is kept so that the second attempt can use co_await, which a catch block does not
    // permit.
    refused = std::current_exception();
  }
  if (!asksForFreshRequest(refused)) std::rethrow_exception(refused);
  // The true forces a new request. A refusal of this one goes to the caller, so there is no
  // endless loop.
  const RivuLivePreviewRequest fresh = co_await readyRequest(hostId, project, true);
  co_return co_await m_services.livePreviews->createLink(fresh.id);
}

QCoro::Task<RivuLivePreviewAccess> RemotePreviewService::createAccess(
    RivuFoundationProject project, bool refresh) {
  const auto self = shared_from_this();
  // No host is named here, so when a choice is required createRequest takes the first one offered.
  const RivuLivePreviewRequest request = co_await readyRequest(std::nullopt, project, refresh);
  report("connectingDevice");
  std::exception_ptr refused;
  try {
    co_return co_await m_services.livePreviews->createAccess(request.id);
  } catch (...) {
    refused = std::current_exception();
  }
  if (!asksForFreshRequest(refused)) std::rethrow_exception(refused);
  const RivuLivePreviewRequest fresh = co_await readyRequest(std::nullopt, project, true);
  // Reported again because readyRequest has meanwhile moved the phase back to its earlier steps.
  report("connectingDevice");
  co_return co_await m_services.livePreviews->createAccess(fresh.id);
}

QCoro::Task<void> RemotePreviewService::stop(RivuFoundationProject project) {
  const auto self = shared_from_this();
  std::optional<std::string> after;
  // The last id of a page is the cursor for the next, and only an empty page ends the loop: pages
  // [a, b], [c] and [] take three reads. The stops run one at a time, and a failing one ends the
  // walk with the remaining requests untouched.
  for (;;) {
    const std::vector<RivuLivePreviewRequest> page =
        co_await m_services.livePreviews->readProjectRequestPage(project.organizationId,
                                                                 project.id, after);
    if (page.empty()) co_return;
    for (const RivuLivePreviewRequest& request : page) {
      co_await m_services.livePreviews->stop(request.id, std::nullopt);
    }
    after = page.back().id;
  }
}

}  // namespace trevix
