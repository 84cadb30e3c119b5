// The ticket board of a project of 1,000 tickets in the embedded backend, read as the board
// screen reads it: the first page of a section, and the event window read again by a new
// listener (the board re-reads it whenever it starts following a project).

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

constexpr int kTickets = 1'000;
constexpr const char* kOrganization = "org-bench";

struct Board {
  Board() {
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(std::string("ostrel/v2/organizations/") + kOrganization),
                       SetMode::Overwrite,
                       {{"name", "Bench"}},
                       {}},
         DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(std::string("ostrel/v2/organizations/") + kOrganization +
                                         "/members/bench"),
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
    for (int i = 0; i < kTickets; ++i) {
      const RivuTicketDraft draft = QCoro::waitFor(
          foundation->createTicketDraft({.title = "Ticket " + std::to_string(i),
                                         .description = "Work item number " + std::to_string(i),
                                         .organizationId = kOrganization,
                                         .projectId = projectId}));
      QCoro::waitFor(foundation->acceptTicketDraft(
          {.draftId = draft.id,
           .idempotencyKey = "bench-accept-" + std::to_string(1'000'000 + i),
           .initialState = i % 2 == 0 ? RivuTicketLifecycle::planned : RivuTicketLifecycle::queued,
           .organizationId = kOrganization,
           .projectId = projectId}));
    }
  }

  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::string projectId;
};

void BM_FirstBoardPage(benchmark::State& state) {
  Board b;
  for (auto _ : state) {
    const RivuTicketBoardWindow window = QCoro::waitFor(b.foundation->loadTicketBoardPage(
        std::nullopt, kOrganization, b.projectId, RivuTicketBoardSection::queued));
    if (window.changes.size() != RivuSurfaceProjectionValues::kPageSize) {
      state.SkipWithError("wrong page size");
    }
  }
}
BENCHMARK(BM_FirstBoardPage)->Unit(benchmark::kMillisecond);

void BM_EventWindowReread(benchmark::State& state) {
  Board b;
  for (auto _ : state) {
    // No linger: each read opens the event source afresh.
    const RivuTicketBoardEvents events =
        QCoro::waitFor(b.foundation->observeTicketBoardEvents(kOrganization, b.projectId).first());
    if (events.events.size() != RivuSurfaceProjectionValues::kEventWindow) {
      state.SkipWithError("wrong event window");
    }
  }
}
BENCHMARK(BM_EventWindowReread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
