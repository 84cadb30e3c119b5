// `trevix-backend` with its data on disk, reached over loopback WebSocket: how long a document
// write takes to reach a listener in another client (one writer, then 100 writing at once), how
// long after a one-second cut a listener has the change made meanwhile, and how long 100 clients
// take to have current listeners again after the server restarts on its folder, with the
// server's peak memory. A timed program, not a test: it asserts nothing beyond each step having
// succeeded.
//
//   trevix_reconnect_bench [--folder DIR] [--rounds N]
//
// DIR holds the server's data (default: a new folder under the current one, so on disk rather
// than on a tmpfs /tmp).

#include "bench_support.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/embedded/network/remote_backend.h"
#include "base/clock.h"

#include "backend/embedded/network/backend_program.h"
#include "backend/embedded/network/tcp_relay.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Clocked = std::chrono::steady_clock;
using test::Program;

// Runs the server as a child process and keeps all clients, writers and listeners alike, in this
// one, so a single steady clock times both ends of a write. Each measurement writes a new integer
// "n" to a document of one shared collection and pumps the event loop until its listeners show
// that value. CollectionListener notes the arrival time inside the snapshot callback, so latencies
// do not depend on when the waiting code wakes up. Bench holds the server, its address and the
// token signer across the three measurements, the last of which replaces the server.
const CollectionReference kWrites("ostrel/v2/accounts/alice/notes");

double millisecondsSince(Clocked::time_point start) {
  return std::chrono::duration<double, std::milli>(Clocked::now() - start).count();
}

// Runs the event loop until `done` holds or the bound passes; throws then.
template <typename Predicate>
void spinUntil(Predicate done, const char* what,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = Clocked::now() + bound;
  QEventLoop loop;
  // The condition is tested before the deadline, so one that already holds returns without running
  // the loop, and one that came true in the last pass is accepted even if the bound has passed.
  while (!done()) {
    if (Clocked::now() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
}

// Runs the task to completion on the event loop (a guard of two minutes).
template <typename T>
T await(QCoro::Task<T> task, const char* what) {
  try {
    return test::runTask(std::move(task), std::chrono::minutes(2));
  } catch (const test::TaskTimedOut&) {
    // Only the timeout is translated, to name the step that hung; other errors of the task pass
    // through unchanged.
    throw std::runtime_error(std::string("timed out: ") + what);
  }
}

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

// Takes a copy, as sorting would break the order of the caller's samples. There must be at least
// one sample, since `size() - 1` wraps at zero; main keeps the rounds at 1 or more.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&samples](double q) {
    // Picks the sample at the rounded-down rank, without interpolation. For 250 samples the median
    // is index 125 and p99 index 247; for 5 samples they are 2 and 4, so p99 is then simply the
    // largest.
    return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
  };
  return Percentiles{at(0.5), at(0.99)};
}

// The latest "n" each document of the collection shows at one listener, with when it came.
class CollectionListener {
 public:
  // The callback captures `this`, so a listener must stay at its address while registered. That is
  // why the restart measurement keeps its listeners behind unique_ptr.
  explicit CollectionListener(Backend& backend)
      : m_registration(backend.documents().listen(
            Query(kWrites), ListenOptions{},
            [this](const QuerySnapshot& snapshot) {
              const auto now = Clocked::now();
              for (const auto& document : snapshot.documents()) {
                const auto n = document.data().at("n").asInteger();
                auto& seen = m_seen[document.reference().id()];
                // The time moves only when the value does: a snapshot sent because another
                // document changed repeats this one and must not make it look later. A new entry
                // starts at 0, so written values have to begin at 1 for their arrival to be noted.
                if (seen.first != n) seen = {n, now};
              }
            },
            nullptr)) {}
  // Tests for exactly `n`, not for at least `n`. A writer must therefore wait for one value to be
  // shown before writing the next, or the wait could miss it and time out.
  bool shows(const std::string& id, std::int64_t n) const {
    const auto it = m_seen.find(id);
    return it != m_seen.end() && it->second.first == n;
  }
  // Ask only after `shows` has returned true for the id; an unknown id throws.
  Clocked::time_point when(const std::string& id) const { return m_seen.at(id).second; }

 private:
  // Declared before the registration, so the map exists before the callback can run and is
  // destroyed only after the registration is gone.
  std::map<std::string, std::pair<std::int64_t, Clocked::time_point>> m_seen;
  std::unique_ptr<ListenerRegistration> m_registration;
};

class Bench {
 public:
  Bench(fs::path folder, int rounds) : m_folder(std::move(folder)), m_rounds(rounds) {
    // The data folder is prepared before the server opens it, and the signer that comes back makes
    // the tokens with which all clients sign in.
    m_signer.emplace(test::prepareDataFolder(m_folder));
    startServer("0");
  }

  void startServer(const std::string& port) {
    // The new program is started before the assignment drops the old one. A caller that wants the
    // same port and folder again must reset `m_server` first, as the restart does.
    m_server = std::make_unique<Program>(
        TREVIX_BACKEND_PROGRAM,
        QStringList{QStringLiteral("--data"), QString::fromStdString(m_folder.string()),
                    QStringLiteral("--port"), QString::fromStdString(port)});
    const auto url = test::listeningUrl(*m_server);
    if (!url) throw std::runtime_error("the server did not start: " + m_server->errors());
    m_url = *url;
  }

  std::string port() const { return m_url.substr(m_url.rfind(':') + 1); }

  // Each call makes a separate connection signed in as "alice", the account whose path the
  // collection lies under. The address is a parameter so that a client can go through the relay
  // instead.
  std::shared_ptr<Backend> client(const std::string& url) {
    auto backend = connectRemoteBackend(url, m_clock);
    await(backend->authentication().signInWithCustomToken(test::customToken(*m_signer, "alice")),
          "sign in");
    return backend;
  }

  void writeToListener() {
    auto writer = client(m_url);
    auto reader = client(m_url);
    CollectionListener listener(*reader);
    std::vector<double> single;
    for (int n = 1; n <= 50 * m_rounds; ++n) {
      // Taken before the write is issued, so the figure covers the whole way. The listener may
      // well receive the value while the write is still being awaited, which does no harm, as the
      // callback has noted the time.
      const auto start = Clocked::now();
      await(writer->documents().set(DocumentReference(kWrites.path() + "/solo"), {{"n", n}}),
            "write");
      spinUntil([&] { return listener.shows("solo", n); }, "the listener");
      single.push_back(
          std::chrono::duration<double, std::milli>(listener.when("solo") - start).count());
    }
    report("write -> listener, one writer", percentiles(single));

    std::vector<std::shared_ptr<Backend>> writers;
    // All writers are connected and signed in before the first loaded write, so that set-up is not
    // in the samples.
    for (int i = 0; i < 100; ++i) writers.push_back(client(m_url));
    std::vector<double> loaded;
    for (int round = 1; round <= m_rounds * 2; ++round) {
      std::vector<QCoro::Task<void>> writes;
      std::vector<Clocked::time_point> starts;
      // QCoro tasks begin to run when called, so this loop issues 100 writes without waiting for
      // any; awaiting them afterwards only collects the results. `starts` and the document names
      // share the index `i`, which pairs each write with its own arrival.
      for (int i = 0; i < 100; ++i) {
        starts.push_back(Clocked::now());
        writes.push_back(writers[std::size_t(i)]->documents().set(
            DocumentReference(kWrites.path() + "/w" + std::to_string(i)), {{"n", round}}));
      }
      for (auto& write : writes) await(std::move(write), "a loaded write");
      // No round begins until the listener shows all 100 values, so the rounds do not overlap.
      // Five rounds give 2 * 5 * 100 = 1000 samples.
      spinUntil(
          [&] {
            for (int i = 0; i < 100; ++i) {
              if (!listener.shows("w" + std::to_string(i), round)) return false;
            }
            return true;
          },
          "the listener under load");
      for (int i = 0; i < 100; ++i) {
        loaded.push_back(std::chrono::duration<double, std::milli>(
                             listener.when("w" + std::to_string(i)) - starts[std::size_t(i)])
                             .count());
      }
    }
    report("write -> listener, 100 writing at once", percentiles(loaded));
  }

  void cutAndRestore() {
    // Only the reader goes through the relay. The writer talks to the server directly and can
    // still change the document during the cut.
    test::TcpRelay relay(static_cast<std::uint16_t>(std::stoi(port())));
    auto writer = client(m_url);
    auto reader = client(relay.url());
    CollectionListener listener(*reader);
    std::vector<double> samples;
    // Each round uses two values, first 2 and 3, then 4 and 5. The even one proves that the
    // listener is current before the cut; the odd one can only be the change made during it.
    for (int round = 1; round <= m_rounds; ++round) {
      const std::string id = "cut";
      await(
          writer->documents().set(DocumentReference(kWrites.path() + "/" + id), {{"n", 2 * round}}),
          "write before the cut");
      spinUntil([&] { return listener.shows(id, 2 * round); }, "the listener before the cut");
      relay.cut();
      await(writer->documents().set(DocumentReference(kWrites.path() + "/" + id),
                                    {{"n", 2 * round + 1}}),
            "write during the cut");
      // Counted from the acknowledged write, so the connection is down for a second plus the time
      // of that write. Spinning instead of sleeping lets the clients handle the lost connection
      // meanwhile.
      const auto cutEnds = Clocked::now() + std::chrono::seconds(1);
      spinUntil([&] { return Clocked::now() >= cutEnds; }, "the cut");
      relay.restore();
      const auto restored = Clocked::now();
      spinUntil([&] { return listener.shows(id, 2 * round + 1); }, "the listener after the cut");
      samples.push_back(
          std::chrono::duration<double, std::milli>(listener.when(id) - restored).count());
    }
    report("restore after a 1 s cut -> fresh snapshot", percentiles(samples));
  }

  void restartWithManyClients() {
    // Kept because the clients go on using the address they were given; on another port they could
    // not find the new server.
    const std::string fixedPort = port();
    std::vector<std::shared_ptr<Backend>> clients;
    // Declared after the clients, so the listeners are destroyed first and end their registrations
    // while the backends still exist.
    std::vector<std::unique_ptr<CollectionListener>> listeners;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(client(m_url));
      listeners.push_back(std::make_unique<CollectionListener>(*clients.back()));
    }
    auto writer = client(m_url);
    await(writer->documents().set(DocumentReference(kWrites.path() + "/restart"), {{"n", 1}}),
          "write before the restart");
    spinUntil(
        [&] {
          return std::all_of(listeners.begin(), listeners.end(),
                             [](const auto& listener) { return listener->shows("restart", 1); });
        },
        "the listeners before the restart");

    // The old server has to be gone before the new one starts on the same port and folder.
    // `stopped` is taken once that is done, `started` once the new server has given its address.
    m_server.reset();
    const auto stopped = Clocked::now();
    startServer(fixedPort);
    const auto started = Clocked::now();
    // Uses the writer connected before the restart, so its own return to the server is part of the
    // measured time. The figure ends when the slowest of the 100 listeners shows the value.
    await(writer->documents().set(DocumentReference(kWrites.path() + "/restart"), {{"n", 2}}),
          "write after the restart");
    spinUntil(
        [&] {
          return std::all_of(listeners.begin(), listeners.end(),
                             [](const auto& listener) { return listener->shows("restart", 2); });
        },
        "the listeners after the restart");
    std::printf("%-45s %9.1f ms from the new server's start (%.1f ms from the old one's end)\n",
                "100 clients current after a restart", millisecondsSince(started),
                millisecondsSince(stopped));
    std::printf("%-45s %9.1f MiB\n", "server peak memory", peakMemoryMiB());
  }

 private:
  static void report(const char* what, const Percentiles& figures) {
    std::printf("%-45s median %7.2f ms   p99 %7.2f ms\n", what, figures.median, figures.p99);
  }

  double peakMemoryMiB() {
    // Reads the kernel's record of the current `m_server`, so after a restart the peak is the new
    // process's alone. Without a readable /proc entry the result is 0.
    QFile status(QStringLiteral("/proc/%1/status").arg(m_server->processId()));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("VmHWM:")) {
        // Drops the six characters of the label and the unit, then turns kB into MiB: "VmHWM:
        // 204800 kB" gives 200.
        return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
      }
    }
    return 0;
  }

  fs::path m_folder;
  int m_rounds;
  std::optional<AuthTokenSigner> m_signer;
  std::unique_ptr<Program> m_server;
  std::string m_url;
  SystemClock m_clock;
};

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Declared after the application, so it is destroyed before it, while the event loop can still
  // be used.
  const trevix::bench::FinishPendingWorkAtExit finishing;
  std::filesystem::path folder =
      std::filesystem::current_path() /
      ("reconnect-bench-" + std::to_string(QCoreApplication::applicationPid()));
  int rounds = 5;
  // Arguments are read as pairs of flag and value. A last flag without a value is ignored, and a
  // `--rounds` that is not a positive number becomes 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--folder") folder = argv[i + 1];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    // Lives inside the try block, so the server is stopped before its folder is removed, on
    // success and on failure alike. The measurements write documents of different names, so an
    // earlier one's values cannot satisfy a later one's wait.
    trevix::Bench bench(folder, rounds);
    bench.writeToListener();
    bench.cutAndRestore();
    bench.restartWithManyClients();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trevix_reconnect_bench: %s\n", error.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
