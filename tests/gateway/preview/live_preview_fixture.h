/*
 * Sets up the state the end-to-end tests start from and offers shortcuts that move a request
 * forward. The member initializers already use clock, backend and recorded from the base class
 * when the fixture is constructed; SetUp then seeds the surface and registers the launch. Until
 * SetUp has run, launch is empty and readyRequest must not be called.
 */
#pragma once

// Live previews on the embedded backend: the signed-in member of the host fixture, one
// registered launch of this machine's host, a web surface of the project, and the live preview
// gateway over the backend's real callables (each call recorded).

#include "backend/embedded/server/functions/live_preview_functions.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/preview/rivu_live_preview_gateway_impl.h"
#include "support/host_gateway_fixture.h"

#include <memory>
#include <string>

namespace trevix::test {

class LivePreviewTest : public HostGatewayTest {
 protected:
  static constexpr const char* kSurface = "surface-web";
  static constexpr const char* kPublicUrl = "https://bright-fox.quick-tunnel.trevix-rivu.net";

  void SetUp() override {
    // The base comes first, since seeding and registration work on what it sets up.
    HostGatewayTest::SetUp();
    seed(surfacePath(kSurface), Value{{"id", kSurface},
                                      {"organizationId", kOrganization},
                                      {"projectId", kProject},
                                      {"name", "Web"},
                                      {"adapterKey", "web"},
                                      {"rootPath", "app"},
                                      {"revision", 3}});
    launch.emplace(registeredLaunch());
  }

  static std::string surfacePath(const std::string& surfaceId) {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
           "/previewSurfaces/" + surfaceId;
  }
  static std::string requestPath(const std::string& accountId, const std::string& requestId) {
    return "ostrel/v2/accounts/" + accountId + "/livePreviewRequests/" + requestId;
  }

  // By default this asks for surface-web on no particular host. Passing std::nullopt as the
  // surface leaves it out altogether.
  static RivuLivePreviewAsk ask(std::string key, std::optional<std::string> surfaceId = kSurface,
                                std::optional<std::string> hostId = std::nullopt) {
    return RivuLivePreviewAsk{.hostId = std::move(hostId),
                              .idempotencyKey = std::move(key),
                              .keepAlive = true,
                              .organizationId = kOrganization,
                              .projectId = kProject,
                              .surfaceId = std::move(surfaceId)};
  }

  // A request of this machine's host, created by the backend.
  RivuLivePreviewRequest requested(const std::string& key = "launch-1") {
    const RivuLivePreviewRequestResult result = runTask(previews->request(ask(key)));
    // Holds only while one host is online. With two, the answer is a choice without a request, and
    // value() would throw.
    EXPECT_FALSE(result.selectionRequired);
    return result.request.value();
  }

  // The relay-1 given here is the session that redeemAccess must name later; with another one it
  // answers false.
  RivuLivePreviewReady readyReport(const std::string& requestId) const {
    return RivuLivePreviewReady{.publicUrl = kPublicUrl,
                                .relaySessionId = "relay-1",
                                .requestId = requestId,
                                .sourceRevision = "abc123"};
  }

  // A request taken by the host through claim and readiness.
  RivuLivePreviewRequest readyRequest(const std::string& key = "launch-1") {
    // No discovery report is needed on this path, because ask() already names the surface.
    const RivuLivePreviewRequest request = requested(key);
    runTask(previews->claim(*launch, request.id));
    return runTask(previews->reportReady(*launch, readyReport(request.id)));
  }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  // Must stay declared after telemetry: members are initialised in the order of declaration, and
  // create receives it.
  std::shared_ptr<RivuLivePreviewGatewayImpl> previews =
      RivuLivePreviewGatewayImpl::create(withRecordedCallables(), clock, telemetry);
  std::optional<RivuHostLaunchIdentity> launch;

 private:
  // Works on a copy of the services and replaces only the functions, so documents and sign-in stay
  // those of backend while each callable passes through the recorder.
  std::shared_ptr<Backend> withRecordedCallables() {
    Backend::Services services = backend->services();
    services.functions = recorded;
    return std::make_shared<Backend>(std::move(services));
  }
};

}  // namespace trevix::test
