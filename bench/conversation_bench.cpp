// A project conversation against the embedded backend: one user message from the gateway's send
// to the confirmed durable message (the backend's pipeline included), per message; and K
// listeners of one conversation, which share one document listener of the backend.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_write.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QtCore/QEventLoop>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Keeps this thread's event loop turning until `done` holds, so coroutines and listeners can
// progress while the caller waits. There is no time limit: whatever makes `done` true must arrive
// through this loop. A condition that already holds returns without handling any event.
template <typename Predicate>
void spin(Predicate done) {
  QEventLoop loop;
  while (!done()) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Writes straight to the server's document store rather than through a client, so it works before
// anyone has signed in. An existing document at the path is replaced, not merged.
void seed(EmbeddedBackendServer& server, const std::string& path, const Value& data) {
  server.documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                   DocumentReference(path),
                                                   SetMode::Overwrite,
                                                   documentDataFromValue(data),
                                                   {}}},
                                    {});
}

// One organization with a member signed in, and one project.
struct Workspace {
  // The members below are initialized before this body runs, so server and backend already exist
  // here. Sign-in is a coroutine, turned into a future so that its completion can be polled while
  // the loop turns.
  Workspace() {
    seed(*server, "ostrel/v2/organizations/o1/members/alice", Value{{"status", "active"}});
    seed(*server, "ostrel/v2/organizations/o1/projects/p1", Value{{"id", "p1"}});
    QCoro::Task<AuthUser> signingIn =
        backend->authentication().signInWithCustomToken(server->auth()->createCustomToken("alice"));
    Future<AuthUser> signedIn = toFuture(std::move(signingIn));
    spin([&] { return signedIn.isDone(); });
  }

  // Declaration order matters: each member is built from those above it, and destruction runs in
  // reverse, so the clock outlives the server and backend that were given it.
  ManualClock clock;
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock);
  std::shared_ptr<RivuProjectConversationRegistries> registries =
      std::make_shared<RivuProjectConversationRegistries>(clock);
  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway =
      std::make_shared<RivuProjectConversationGatewayImpl>(backend, registries);
};

// The workspace is set up outside the timed loop, so only sends are measured, all into one growing
// conversation.
void BM_SendToDurableMessage(benchmark::State& state) {
  Workspace workspace;
  int sent = 0;
  for (auto _ : state) {
    RivuProjectConversationSendRequest request;
    request.organizationId = "o1";
    request.projectId = "p1";
    request.conversationId = "project";
    request.body = "Message " + std::to_string(sent);
    // The increment comes after the body has used the number, so body and id agree: "Message 0"
    // goes with "m0", and no id repeats within a run.
    request.messageId = "m" + std::to_string(sent++);
    const RivuProjectConversationSendMutation mutation =
        workspace.gateway->sendMessage(std::move(request));
    spin([&] { return mutation.persisted.isDone(); });
    if (mutation.persisted.hasError()) state.SkipWithError("a send failed");
  }
  state.counters["messages"] = sent;
}
BENCHMARK(BM_SendToDurableMessage)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Here the workspace is built inside the timed loop, so its seeding and sign-in count in the
// result. In return, each iteration starts with fresh registries and no listener left from the one
// before.
void BM_ListenersOfOneConversation(benchmark::State& state) {
  const auto listeners = static_cast<int>(state.range(0));
  double backendListeners = 0;
  for (auto _ : state) {
    Workspace workspace;
    int delivered = 0;
    // Declared after `delivered`, so it is destroyed before the counter that the callbacks refer
    // to.
    std::vector<StreamSubscription> subscriptions;
    for (int i = 0; i < listeners; ++i) {
      subscriptions.push_back(
          workspace.gateway->observeProjectConversation("project", "o1", "p1")
              .listen(
                  [&delivered](const std::optional<RivuProjectConversation>&) { ++delivered; }));
    }
    // Counts calls across all listeners, whatever value they carry: with 10 listeners, the wait
    // ends at the tenth call.
    spin([&] { return delivered >= listeners; });
    // Copied out before the workspace goes away. It is assigned, not summed, so the last
    // iteration's count is reported.
    backendListeners = static_cast<double>(
        workspace.registries->telemetry
            ->meterFor("project-conversation",
                       "organizations/{organizationId}/projects/{projectId}/conversations/"
                       "{conversationId}",
                       RivuReadSource::firestore)
            .listenersOpened);
  }
  state.counters["backendListeners"] = backendListeners;
}
// If listeners share, `backendListeners` stays the same from 1 to 100 while the time may grow.
BENCHMARK(BM_ListenersOfOneConversation)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
