// The web runtime adapter on real processes and real time: a "web" surface of a git repository
// served by the development server's stand-in (tools/) behind its gateway in the main checkout,
// prepare + start + ready on a first run (its preparation runs) and on a warm one (the
// fingerprint skips it), each stopped after; and the exact snapshot's update of a tree of FILES
// files to a revision that changes 1 % of them, beside the same work as plain
// `git archive | tar -x` and `rsync`, in alternating order. Prints the medians and the median
// of the per-round ratios (ours / plain). A timed program, not a test: it asserts nothing beyond
// each step having succeeded.
//
//   trevix_web_runtime_bench [--rounds N] [FILES]   (default: 10000 files, 7 rounds)
//
// Goals: warm start to ready ≤ 1.5 s; snapshot update ≤ 1.2 × plain.
//
// Last measured in Release on a busy shared machine (load 14 to 16 on 15 cores), 7 rounds,
// 10,000 files of 200 bytes, 100 of them changed:
//
//   start to ready, first run (a preparation of a few ms runs)   350 ms
//   start to ready, warm (preparation skipped)                   335 ms   goal <= 1500 ms
//   snapshot update, ours                                        786 ms
//   snapshot update, plain git archive | tar and rsync           788 ms
//   snapshot update, ours / plain                                0.99     goal <= 1.20
//
// Start to ready is mostly the interpreter of the stand-in server starting and its first
// refused attempt with the 250 ms pause after it; the update is git archive, tar and rsync's
// checksums, which both sides run alike.

#include "base/channels/channel_hub.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"
#include "bench_support.h"
#include "models/rivu_preview_instance.h"
#include "models/rivu_preview_surface.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/web/io_web_runtime_adapter.h"
#include "preview/web/web_runtime_commands.h"
#include "preview/web/web_runtime_source_snapshot.h"
#include "preview/windows/web_preview_window_bridge.h"

#include <QtCore/QCoreApplication>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string gitOutput(const fs::path& folder, const std::string& arguments) {
  const std::string command = "git -C '" + folder.string() + "' " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("git " + arguments + " failed");
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error("git " + arguments + " failed");
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string commitAll(const fs::path& repository, const std::string& message) {
  bench::git(repository, "add -A");
  bench::git(repository, "-c user.name=Bench -c user.email=bench@example.invalid commit -q -m '" +
                             message + "'");
  return gitOutput(repository, "rev-parse HEAD");
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
}

RuntimeAdapterContext contextOf(const fs::path& project, const fs::path& runtime, Value configuration,
                                bool usesMainCheckout, const std::string& instanceId) {
  return RuntimeAdapterContext{
      .surface = RivuPreviewSurface{.id = "app",
                                    .organizationId = "org-1",
                                    .projectId = "project-1",
                                    .name = "App",
                                    .adapterKey = "web",
                                    .rootPath = ".",
                                    .configuration = std::make_shared<const Value>(configuration)},
      .instance = RivuPreviewInstance{.id = instanceId,
                                      .organizationId = "org-1",
                                      .projectId = "project-1",
                                      .surfaceId = "app",
                                      .sourceRevision = gitOutput(project, "rev-parse HEAD")},
      .sourceDirectory = project.string(),
      .runtimeDirectory = runtime.string(),
      .usesMainCheckout = usesMainCheckout};
}

struct Services {
  SystemClock clock;
  std::shared_ptr<ProcessTable> table = std::make_shared<PsProcessTable>(clock);
  std::shared_ptr<RivuPlatformCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *table);
  ChannelHub hub;
};

// Prepare, start and ready of one run; the run is stopped after, outside the time.
double startToReady(IoWebRuntimeAdapter& adapter, const RuntimeAdapterContext& context) {
  const auto started = std::chrono::steady_clock::now();
  bench::awaitTask(adapter.prepare(context));
  const RuntimeHandle handle = bench::awaitTask(adapter.start(context));
  bench::awaitTask(adapter.waitUntilReady(handle, 120s));
  const double elapsed = bench::millisecondsSince(started);
  bench::awaitTask(adapter.stop(handle));
  return elapsed;
}

void benchStart(Services& services, const fs::path& root, int rounds) {
  const fs::path project = root / "served";
  fs::create_directories(project);
  bench::git(project, "init -q -b main");
  writeText(project / ".gitignore", "node_modules/\nbuild/\n.dart_tool/\n");
  writeText(project / "index.html", "<!doctype html><p>served</p>");
  writeText(project / "package.json", "{\"name\": \"served\"}\n");
  writeText(project / "bin" / "dev-server", "#!/bin/sh\nexec '" + std::string(TREVIX_BENCH_PYTHON) +
                                                "' '" + TREVIX_WEB_DEV_SERVER_STAND_IN +
                                                "' \"$@\"\n");
  writeText(project / "bin" / "install", "#!/bin/sh\nmkdir -p node_modules/dep\n");
  ::chmod((project / "bin" / "dev-server").c_str(), 0755);
  ::chmod((project / "bin" / "install").c_str(), 0755);
  commitAll(project, "served");
  const Value configuration{{"developmentExecutable", "bin/dev-server"},
                            {"developmentArguments", Value::array({"--port", "{trevixPort}"})},
                            {"localUrl", "http://127.0.0.1:0/"},
                            {"prepareExecutable", "bin/install"}};

  const auto log = std::make_shared<DebugLog>(services.clock, std::make_shared<MemoryLogSink>());
  const auto adapter = IoWebRuntimeAdapter::create(
      "web", WebRuntimeServices{
                 .clock = &services.clock,
                 .log = log,
                 .processTable = services.table,
                 .runner = services.runner,
                 .windows = std::make_shared<WebPreviewWindowBridge>(services.hub),
                 .browserOrigins = std::make_shared<PreviewBrowserOrigin>(services.clock,
                                                                          root / "origins")});
  std::vector<double> first;
  std::vector<double> warm;
  for (int round = 0; round < rounds; ++round) {
    const fs::path runtime = root / ("runtime-" + std::to_string(round));
    const RuntimeAdapterContext context =
        contextOf(project, runtime, configuration, true, "primary-" + std::to_string(round));
    first.push_back(startToReady(*adapter, context));
    warm.push_back(startToReady(*adapter, context));
  }
  std::printf("start to ready, first run (preparation runs)   %8.1f ms\n", bench::median(first));
  std::printf("start to ready, warm (preparation skipped)     %8.1f ms   goal <= 1500 ms\n",
              bench::median(warm));
}

void benchSnapshot(Services& services, const fs::path& root, int files, int rounds) {
  const fs::path repository = root / "tree";
  fs::create_directories(repository);
  bench::git(repository, "init -q -b main");
  for (int index = 0; index < files; ++index) {
    writeText(repository / ("dir" + std::to_string(index % 100)) / ("file" + std::to_string(index) + ".txt"),
              "content of file " + std::to_string(index) + "\n" + std::string(200, 'x'));
  }
  const std::string base = commitAll(repository, "base");
  for (int index = 0; index < files; index += 100) {
    writeText(repository / ("dir" + std::to_string(index % 100)) / ("file" + std::to_string(index) + ".txt"),
              "changed " + std::to_string(index) + "\n");
  }
  const std::string next = commitAll(repository, "next");

  const WebRuntimeTools tools = WebRuntimeTools::host();
  const WebRuntimeCommands commands(*services.runner, tools);
  const WebRuntimeSourceSnapshot snapshot(commands, services.clock);
  const auto ours = [&](const fs::path& runtime) {
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    RuntimeAdapterContext context = contextOf(repository, runtime, Value::object(), false, "snap");
    context.instance.sourceRevision = base;
    bench::awaitTask(snapshot.prepare(context, std::nullopt));
    context.instance.sourceRevision = next;
    const auto started = std::chrono::steady_clock::now();
    bench::awaitTask(snapshot.prepare(context, std::nullopt));
    return bench::millisecondsSince(started);
  };
  const auto plain = [&](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder / "source");
    const std::string repo = "'" + repository.string() + "'";
    shell("git -C " + repo + " archive --format=tar " + base + " | tar -xf - -C '" +
          (folder / "source").string() + "'");
    const auto started = std::chrono::steady_clock::now();
    const std::string staging = (folder / "staging").string();
    shell("mkdir -p '" + staging + "' && git -C " + repo + " archive --format=tar " + next +
          " | tar -xf - -C '" + staging + "' && rsync -a --checksum --no-times --omit-dir-times "
          "--delete --exclude=.dart_tool/ --exclude=build/ --exclude=node_modules/ '" +
          staging + "/' '" + (folder / "source").string() + "/' && rm -rf '" + staging + "'");
    return bench::millisecondsSince(started);
  };
  std::vector<double> oursTimes;
  std::vector<double> plainTimes;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double mine = 0;
    double theirs = 0;
    if (round % 2 == 0) {
      mine = ours(root / "ours");
      theirs = plain(root / "plain");
    } else {
      theirs = plain(root / "plain");
      mine = ours(root / "ours");
    }
    oursTimes.push_back(mine);
    plainTimes.push_back(theirs);
    ratios.push_back(mine / theirs);
  }
  std::printf("snapshot update of %d files, ours             %8.1f ms\n", files,
              bench::median(oursTimes));
  std::printf("snapshot update of %d files, plain            %8.1f ms\n", files,
              bench::median(plainTimes));
  std::printf("snapshot update, ours / plain                  %8.2f      goal <= 1.20\n",
              bench::median(ratios));
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(argc, argv, "trevix_web_runtime_bench", {},
                                                    [](auto options) {
    const trevix::bench::TemporaryRoot temporary("web-runtime");
    const std::filesystem::path& root = temporary.path();
    trevix::Services services;
    trevix::benchStart(services, root, options.rounds);
    trevix::benchSnapshot(services, root, options.files, options.rounds);
    return 0;
  });
}
