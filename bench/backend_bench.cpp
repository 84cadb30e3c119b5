// The embedded document store under load: writes through a client, an ordered, filtered and
// limited query over a large collection, and one change fanned out to many listeners; and the
// backend as a team shares it: one write from a client to a listener in another client, through
// the embedded backend in this process and over loopback WebSocket to the `trevix-backend`
// program with its data on disk, and many clients holding watches on one such server.
//
// The server's data folder lies under the current folder (on disk rather than on a tmpfs /tmp),
// or under TREVIX_BACKEND_BENCH_FOLDER when set; it is removed afterwards.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/in_process/in_process_document_transport.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"

#include "backend/embedded/network/backend_program.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

constexpr int kDocuments = 10'000;
constexpr int kListeners = 100;

// Runs the event loop until `done` holds.
template <typename Predicate>
void spin(Predicate done) {
  QEventLoop loop;
  while (!done()) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QCoro::Task<void> writeAll(std::shared_ptr<EmbeddedDocumentStore> store, CollectionReference items,
                           int count, int* written) {
  for (int i = 0; i < count; ++i) {
    DocumentData data = {{"state", i % 4 == 0 ? "open" : "closed"},
                         {"rank", i},
                         {"title", "ticket " + std::to_string(i)},
                         {"labels", BackendValue::List{"a", "b"}},
                         {"updatedAt", Instant::fromMicrosecondsSinceEpoch(1'000'000 + i * 7)}};
    co_await store->set(items.document("d" + std::to_string(i)), std::move(data));
    ++*written;
  }
}

struct Backend {
  explicit Backend(const std::string& file)
      : server(std::make_shared<EmbeddedDocumentServer>(file, clock)) {
    // The store refuses paths without a rule; the measured collection is open.
    server->rules().add("items/{id}", [](const AccessRequest&) { return true; });
  }
  std::shared_ptr<EmbeddedDocumentStore> connect() {
    return EmbeddedDocumentStore::create(
        std::make_shared<InProcessDocumentTransport>(server, auth));
  }
  ManualClock clock;
  std::shared_ptr<EmbeddedDocumentServer> server;
  std::shared_ptr<EmbeddedAuthServer> auth =
      std::make_shared<EmbeddedAuthServer>(":memory:", AuthTokenSigner::withRandomKey(), clock);
};

std::string databaseFile(bool onDisk) {
  if (!onDisk) return ":memory:";
  const auto file = std::filesystem::temp_directory_path() / "trevix_backend_bench.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix);
  }
  return file.string();
}

// Argument: 0 in memory, 1 in a file.
void BM_WriteDocuments(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Backend backend(databaseFile(state.range(0) == 1));
    auto store = backend.connect();
    int written = 0;
    state.ResumeTiming();
    auto task = writeAll(store, CollectionReference("items"), kDocuments, &written);
    spin([&written] { return written == kDocuments; });
  }
  state.counters["per_write"] =
      benchmark::Counter(double(kDocuments), benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteDocuments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void fill(EmbeddedDocumentServer& server) {
  std::vector<DocumentWrite> batch;
  for (int i = 0; i < kDocuments; ++i) {
    batch.push_back(DocumentWrite{
        DocumentWrite::Kind::Set,
        DocumentReference("items/d" + std::to_string(i)),
        SetMode::Overwrite,
        {{"state", i % 4 == 0 ? "open" : "closed"},
         {"rank", i},
         {"updatedAt", Instant::fromMicrosecondsSinceEpoch(1'000'000 + (i * 7919) % kDocuments)}},
        {}});
    if (batch.size() == 500) {
      server.commit(batch, {}, std::nullopt);
      batch.clear();
    }
  }
}

void BM_OrderedFilteredQuery(benchmark::State& state) {
  Backend backend(":memory:");
  fill(*backend.server);
  const Query query = Query(CollectionReference("items"))
                          .where("state", FilterOperator::Equal, "open")
                          .orderBy("updatedAt", Direction::Descending)
                          .limit(20);
  for (auto _ : state) {
    auto result = backend.server->runQuery(query, std::nullopt);
    benchmark::DoNotOptimize(result);
    if (result.size() != 20) state.SkipWithError("wrong result size");
  }
  state.counters["per_query"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrderedFilteredQuery)->Unit(benchmark::kMicrosecond);

// The same query with a range filter, paging after a cursor, through a client.
void BM_ClientQueryPage(benchmark::State& state) {
  Backend backend(":memory:");
  fill(*backend.server);
  auto store = backend.connect();
  const Query query = Query(CollectionReference("items"))
                          .where("rank", FilterOperator::GreaterThanOrEqual, kDocuments / 2)
                          .orderBy("rank")
                          .startAfter({kDocuments / 2 + 100})
                          .limit(20);
  for (auto _ : state) {
    std::optional<QuerySnapshot> snapshot;
    auto task = [](std::shared_ptr<EmbeddedDocumentStore> client, Query q,
                   std::optional<QuerySnapshot>* out) -> QCoro::Task<void> {
      *out = co_await client->get(q, Source::Server);
    }(store, query, &snapshot);
    spin([&snapshot] { return snapshot.has_value(); });
    if (snapshot->size() != 20) state.SkipWithError("wrong result size");
  }
}
BENCHMARK(BM_ClientQueryPage)->Unit(benchmark::kMicrosecond);

void BM_DeliverOneChangeToListeners(benchmark::State& state) {
  Backend backend(":memory:");
  auto writer = backend.connect();
  auto reader = backend.connect();
  const DocumentReference document("items/watched");
  int delivered = 0;
  std::vector<std::unique_ptr<ListenerRegistration>> registrations;
  for (int i = 0; i < kListeners; ++i) {
    registrations.push_back(
        reader->listen(document, {}, [&delivered](const DocumentSnapshot&) { ++delivered; }, {}));
  }
  spin([&delivered] { return delivered == kListeners; });
  std::int64_t value = 0;
  for (auto _ : state) {
    delivered = 0;
    auto task = writer->set(document, {{"v", ++value}});
    spin([&delivered] { return delivered == kListeners; });
  }
  state.counters["per_listener"] =
      benchmark::Counter(double(kListeners), benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeliverOneChangeToListeners)->Unit(benchmark::kMicrosecond);

// A served backend and its clients, signed in as one user (two machines of one account): the
// embedded backend in this process, or the `trevix-backend` program on a data folder on disk,
// reached over loopback WebSocket.
struct ServedBackend {
  explicit ServedBackend(bool overSocket) {
    if (!overSocket) {
      server = EmbeddedBackendServer::open({}, clock);
      return;
    }
    const char* chosen = std::getenv("TREVIX_BACKEND_BENCH_FOLDER");
    folder = std::filesystem::absolute(chosen ? chosen : "trevix_backend_bench_data");
    std::filesystem::remove_all(folder);
    signer.emplace(test::prepareDataFolder(folder));
    program = std::make_unique<test::Program>(
        TREVIX_BACKEND_PROGRAM,
        QStringList{QStringLiteral("--data"), QString::fromStdString(folder.string()),
                    QStringLiteral("--port"), QStringLiteral("0")});
    const std::optional<std::string> listening = test::listeningUrl(*program);
    if (!listening) throw std::runtime_error("trevix-backend did not start: " + program->errors());
    url = *listening;
  }
  ~ServedBackend() {
    program.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  ServedBackend(const ServedBackend&) = delete;
  ServedBackend& operator=(const ServedBackend&) = delete;

  std::shared_ptr<trevix::Backend> client() {
    auto backend = program ? connectRemoteBackend(url, clock) : connectEmbeddedBackend(server, clock);
    const std::string token = program ? test::customToken(*signer, "alice")
                                      : server->auth()->createCustomToken("alice");
    bool signedIn = false;
    auto task = [](std::shared_ptr<trevix::Backend> b, std::string token,
                   bool* done) -> QCoro::Task<void> {
      co_await b->authentication().signInWithCustomToken(std::move(token));
      *done = true;
    }(backend, token, &signedIn);
    spin([&signedIn] { return signedIn; });
    return backend;
  }
  SystemClock clock;
  std::shared_ptr<EmbeddedBackendServer> server;  // in this process
  std::filesystem::path folder;                   // the program's data
  std::optional<AuthTokenSigner> signer;          // the key the program signs with
  std::unique_ptr<test::Program> program;
  std::string url;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

// Argument: 0 the embedded backend in this process, 1 `trevix-backend` on disk over loopback
// WebSocket. Each iteration is one write, timed from the call to the other client's listener
// seeing it.
void BM_WriteToListenerInAnotherClient(benchmark::State& state) {
  ServedBackend served(state.range(0) == 1);
  auto writer = served.client();
  auto reader = served.client();
  const DocumentReference document("ostrel/v2/accounts/alice/notes/latency");
  std::int64_t seen = -1;
  bool listening = false;
  auto registration =
      reader->documents().listen(document, {},
                                 [&](const DocumentSnapshot& snapshot) {
                                   listening = true;
                                   if (const auto v = snapshot.get(FieldPath::fromDotted("v")))
                                     seen = v->asInteger();
                                 },
                                 {});
  spin([&listening] { return listening; });
  std::vector<double> latencies;
  std::int64_t value = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto task = writer->documents().set(document, {{"v", ++value}});
    spin([&] { return seen == value; });
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    latencies.push_back(took.count());
    state.SetIterationTime(took.count() / 1e6);
  }
  state.counters["median_us"] = percentile(latencies, 0.5);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_WriteToListenerInAnotherClient)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// 100 clients, each with its own connection and 10 watches on one `trevix-backend` on disk: the
// time until all 1000 watches have their first snapshot, then per iteration one write to each
// watched document until every client has seen all ten.
void BM_HundredClientsWithTenWatches(benchmark::State& state) {
  constexpr int kClients = 100;
  constexpr int kWatches = 10;
  ServedBackend served(true);
  std::vector<std::shared_ptr<trevix::Backend>> clients;
  std::vector<std::unique_ptr<ListenerRegistration>> registrations;
  std::vector<DocumentReference> documents;
  for (int i = 0; i < kWatches; ++i) {
    documents.emplace_back("ostrel/v2/accounts/alice/notes/w" + std::to_string(i));
  }
  const auto setupStart = std::chrono::steady_clock::now();
  std::int64_t round = 0;
  int snapshots = 0;
  int current = 0;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(served.client());
    for (const auto& document : documents) {
      registrations.push_back(clients.back()->documents().listen(
          document, {},
          [&](const DocumentSnapshot& snapshot) {
            ++snapshots;
            const auto v = snapshot.get(FieldPath::fromDotted("v"));
            if (v && v->asInteger() == round) ++current;
          },
          {}));
    }
  }
  spin([&] { return snapshots >= kClients * kWatches; });
  const std::chrono::duration<double, std::milli> setup =
      std::chrono::steady_clock::now() - setupStart;
  auto writer = served.client();
  for (auto _ : state) {
    ++round;
    current = 0;
    for (const auto& document : documents)
      auto task = writer->documents().set(document, {{"v", round}});
    spin([&] { return current == kClients * kWatches; });
  }
  state.counters["setup_ms"] = setup.count();
  state.counters["per_delivery"] = benchmark::Counter(
      double(kClients * kWatches),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HundredClientsWithTenWatches)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
