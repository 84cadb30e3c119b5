// The embedded document store under load: writes through a client, an ordered, filtered and
// limited query over a large collection, and one change fanned out to many listeners.

#include "backend/embedded/client/embedded_document_store.h"
#include "backend/embedded/in_process/in_process_document_transport.h"
#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace {

constexpr int kDocuments = 10'000;
constexpr int kListeners = 100;

// Runs the event loop until `done` holds.
template <typename Predicate>
void spin(Predicate done) {
  QEventLoop loop;
  while (!done()) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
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

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
