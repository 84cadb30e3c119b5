// The program from its start to the first frame of its first screen, on the embedded backend in
// a data folder of its own: the sign-in page with nobody signed in, and the workspace of a
// signed-in account whose client cache holds 50 projects. Each round starts the program afresh
// (offscreen) and reads the time its "showing <screen>" line comes and its resident memory then;
// the first round opens the files cold, the median of the others is the warm figure. Each figure
// stands beside a bare Qt Quick window started the same way in the same run (its anchor). A timed
// program, not a test.
//
//   trevix_first_frame_bench [--rounds N]     (default: 6 rounds per screen)

#include "bench_support.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/clock.h"
#include "base/value.h"
#include "gateway/core/trevix_rivu_firebase_options.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/startup/embedded_gateway_backend_app.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

constexpr int kFirstFrameCachedProjects = 50;
constexpr const char* kFirstFrameAccount = "bench-account";
constexpr int kFirstFrameBoundMs = 60'000;

template <typename T>
void runFirstFrameTask(QCoro::Task<T> task) {
  bool done = false;
  std::exception_ptr failure;
  auto driver = [](QCoro::Task<T> t, bool* finished, std::exception_ptr* error) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      *error = std::current_exception();
    }
    *finished = true;
  }(std::move(task), &done, &failure);
  QEventLoop loop;
  while (!done) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (failure) std::rethrow_exception(failure);
}

// The program's folders; with `signedIn`, a kept sign-in and preferences that remember the
// account and a cache of its projects, as a previous run would have left them.
struct FirstFrameFolder {
  explicit FirstFrameFolder(bool signedIn) {
    std::filesystem::create_directories(support());
    if (!signedIn) return;
    SystemClock clock;
    BackendAppConfiguration configuration;
    configuration.embedded.dataFolder = support() / "backend";
    const BackendIdentity identity = EmbeddedGatewayBackendApp::identityFor(
        configuration, TrevixRivuFirebaseOptions::currentPlatform());
    std::string token;
    {
      auto server = EmbeddedBackendServer::open(configuration.embedded, clock);
      token = server->auth()->createCustomToken(kFirstFrameAccount);
    }
    {
      auto backend = openEmbeddedBackend(configuration.embedded, clock, identity);
      runFirstFrameTask(backend->authentication().signInWithCustomToken(token));
    }
    auto preferences =
        EmbeddedPreferencesStore::create((support() / "preferences.sqlite").string());
    runFirstFrameTask(preferences->load());
    Value projects = Value::array();
    for (int i = 0; i < kFirstFrameCachedProjects; ++i) {
      projects.push_back({{"id", "project-" + std::to_string(i)},
                          {"name", "Project " + std::to_string(i)},
                          {"organizationId", "org-1"}});
    }
    runFirstFrameTask(preferences->setString(
        std::string(RivuClientCache::kCacheKey),
        Value{{"selectedProjectId", "project-0"}, {"projects", projects}}.dump()));
    runFirstFrameTask(
        preferences->setString(std::string(AuthBootstrap::kAccountIdKey), kFirstFrameAccount));
    runFirstFrameTask(preferences->setBool(std::string(AuthBootstrap::kSetupKey), true));
  }

  std::filesystem::path support() const {
    return std::filesystem::path(root.path().toStdString()) / "support";
  }

  QTemporaryDir root;
};

// The resident memory of process `pid` in MiB, from its status file; 0 when unreadable.
double residentMiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("VmRSS:")) continue;
    return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
  }
  return 0;
}

struct Shown {
  double ms = -1;
  double residentMiB = 0;
};

// From the start of `program` to its "showing <screen>" line, and its resident memory then;
// negative milliseconds on failure.
Shown timeToScreen(const char* program, const FirstFrameFolder& folder, const QByteArray& screen) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString root = folder.root.path();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("HOME"), root);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
  env.insert(QStringLiteral("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY"),
             QString::fromStdString(folder.support().string()));
  env.insert(QStringLiteral("TREVIX_RIVU_CACHE_DIRECTORY"), root + QStringLiteral("/cache"));
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  process.setProcessEnvironment(env);
  QElapsedTimer timer;
  timer.start();
  process.start(QString::fromUtf8(program), {});
  QByteArray seen;
  Shown shown;
  const QByteArray line = "trevix-rivu: showing " + screen + "\n";
  const QDeadlineTimer deadline(kFirstFrameBoundMs);
  while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
    process.waitForReadyRead(100);
    seen += process.readAllStandardError();
    if (seen.contains(line)) {
      shown.ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
      shown.residentMiB = residentMiB(process.processId());
      break;
    }
  }
  process.terminate();
  if (!process.waitForFinished(kFirstFrameBoundMs)) process.kill();
  if (shown.ms < 0)
    std::fprintf(stderr, "no %s frame; the program said:\n%s\n", screen.constData(),
                 seen.constData());
  return shown;
}

struct Measured {
  double cold = -1;
  double warmMedian = -1;
  double residentMiB = 0;
};

// `rounds` starts in one folder: the first cold, the median of the others warm.
Measured measure(const char* program, bool signedIn, const QByteArray& screen, int rounds) {
  const FirstFrameFolder folder(signedIn);
  std::vector<double> warm;
  Measured measured;
  for (int round = 0; round < rounds; ++round) {
    const Shown shown = timeToScreen(program, folder, screen);
    if (shown.ms < 0) return measured;
    measured.residentMiB = shown.residentMiB;
    if (round == 0) {
      measured.cold = shown.ms;
    } else {
      warm.push_back(shown.ms);
    }
  }
  std::sort(warm.begin(), warm.end());
  measured.warmMedian = warm.empty() ? measured.cold : warm[warm.size() / 2];
  return measured;
}

void report(const char* what, const Measured& program, const Measured& bare) {
  std::printf("%-44s first run %7.1f ms   warm median %7.1f ms (%.1fx the bare window's %.1f ms)"
              "   resident %.1f MiB (bare %.1f MiB)\n",
              what, program.cold, program.warmMedian,
              program.warmMedian / std::max(bare.warmMedian, 1e-3), bare.warmMedian,
              program.residentMiB, bare.residentMiB);
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  int rounds = 6;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(2, std::atoi(argv[i + 1]));
  }
  // The anchor first and between the two, so that both see the machine alike.
  const trevix::Measured bare =
      trevix::measure(TREVIX_BARE_QUICK_WINDOW, false, "bare", rounds);
  trevix::report("start -> first frame of the sign-in page",
                 trevix::measure(TREVIX_RIVU_PROGRAM, false, "signIn", rounds), bare);
  const trevix::Measured bareAgain =
      trevix::measure(TREVIX_BARE_QUICK_WINDOW, false, "bare", rounds);
  trevix::report("start -> first frame of the workspace (50 projects)",
                 trevix::measure(TREVIX_RIVU_PROGRAM, true, "workspace", rounds), bareAgain);
  return 0;
}
