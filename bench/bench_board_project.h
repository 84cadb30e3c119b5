/*
 * Builds its fixture in one constructor. The member initializers open the server, connect a
 * backend to it and put the gateway over that; the body then writes the organization and its
 * member straight to the server, signs in as that member and makes the project and its tickets
 * through the gateway. Sign-in comes before the gateway calls, which go through the same backend
 * connection. Each task is waited for, so the object is complete once constructed, and a Qt
 * application object has to exist by then.
 */
#pragma once

// A project of many tickets in the embedded backend, half planned and half queued, read by a
// signed-in member of its organization: the ground of the board benchmarks.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix::bench {

struct BenchBoardProject {
  static constexpr const char* kOrganization = "org-bench";

  explicit BenchBoardProject(int tickets) {
    const std::string organization = std::string("ostrel/v2/organizations/") + kOrganization;
    // One commit writes both documents. The id "bench" is repeated in the member's path, its
    // accountId and the custom token below, and the three have to stay the same for the signed-in
    // user to be this member.
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(organization),
                       SetMode::Overwrite,
                       {{"name", "Bench"}},
                       {}},
         DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(organization + "/members/bench"),
                       SetMode::Overwrite,
                       {{"accountId", "bench"}, {"status", "active"}},
                       {}}},
        {});
    QCoro::waitFor(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken("bench")));
    projectId = QCoro::waitFor(foundation->createProject({.idempotencyKey = "bench-project-000001",
                                                          .organizationId = kOrganization,
                                                          .projectName = "Bench",
                                                          .ticketPrefix = "BENCH"}))
                    .id;
    // Even indexes become planned and odd ones queued, so 5 tickets give 3 planned and 2 queued.
    // Zero leaves the project empty.
    for (int i = 0; i < tickets; ++i) {
      const RivuTicketDraft draft = QCoro::waitFor(
          foundation->createTicketDraft({.title = "Ticket " + std::to_string(i),
                                         .description = "Work item number " + std::to_string(i),
                                         .organizationId = kOrganization,
                                         .projectId = projectId}));
      // Adding 1'000'000 keeps the number at seven digits and the key distinct for each ticket:
      // index 7 gives "bench-accept-1000007".
      QCoro::waitFor(foundation->acceptTicketDraft(
          {.draftId = draft.id,
           .idempotencyKey = "bench-accept-" + std::to_string(1'000'000 + i),
           .initialState = i % 2 == 0 ? RivuTicketLifecycle::planned : RivuTicketLifecycle::queued,
           .organizationId = kOrganization,
           .projectId = projectId}));
    }
  }

  // Declared first because the initializers below use it in declaration order; it is also
  // destroyed last.
  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::string projectId;
};

}  // namespace trevix::bench
