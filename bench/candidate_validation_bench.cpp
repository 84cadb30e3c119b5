// Source validation of one candidate in a generated repository of a given number of files: a
// package with 40 changed Dart files, a changed shell script and a changed Python script, checked
// cold (an empty validation cache: dependency resolution, analysis and every syntax check run)
// and warm (the same candidate again: every record reused after its MAC is verified). The
// project's tools are quick scripted stand-ins, so the figures are the host's own cost: git,
// hashing the dependency inputs, process starts and the cache. A timed program, not a test.
//
//   trevix_candidate_validation_bench [--rounds N] [FILES]   (default: 10000 files, 7 rounds)
//
// Last measured in a Debug build with the sanitizers on a busy machine (load about 25 on 8
// cores), 3 rounds at 10k files, 5 check records: cold 1284 ms, warm 587 ms (medians). The warm
// run is the lane's status and HEAD twice, the manifest and change lists, and the five sealed
// records read back; Release figures are still to be taken.

#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_source_validation.h"
#include "base/clock.h"
#include "bench_support.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <QtCore/QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

void installTool(const fs::path& path, const std::string& script) {
  writeText(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

std::string revision(const fs::path& folder) {
  const std::string command = "git -C '" + folder.string() + "' rev-parse HEAD";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("git rev-parse could not start");
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) throw std::runtime_error("git rev-parse failed");
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int run(const bench::RoundsAndFiles& options) {
  const bench::TemporaryRoot temporary("validation");
  const fs::path& root = temporary.path();
  const fs::path tools = root / "tools";
  installTool(tools / "flutter",
              "#!/bin/sh\nmkdir -p .dart_tool && echo '{}' > .dart_tool/package_config.json\n");
  installTool(tools / "dart", "#!/bin/sh\necho 'No issues found!'\n");
  installTool(tools / "python3", "#!/bin/sh\nexit 0\n");
  ::setenv("TREVIX_FLUTTER", (tools / "flutter").c_str(), 1);
  ::setenv("TREVIX_DART", (tools / "dart").c_str(), 1);
  ::setenv("TREVIX_PYTHON", (tools / "python3").c_str(), 1);

  const fs::path lane = root / "lane";
  fs::create_directories(lane);
  bench::git(lane, "init --quiet --initial-branch=main");
  bench::git(lane, "config user.email bench@example.com");
  bench::git(lane, "config user.name Bench");
  writeText(lane / ".gitignore", ".dart_tool/\n");
  writeText(lane / "app/pubspec.yaml", "name: app\n");
  writeText(lane / "app/pubspec.lock", "# locked\n");
  for (int i = 0; i < options.files; ++i) {
    writeText(lane / ("src/" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt"),
              "line " + std::to_string(i) + "\n");
  }
  bench::git(lane, "add --all");
  bench::git(lane, "commit --quiet -m Base");
  const std::string base = revision(lane);
  for (int i = 0; i < 40; ++i) {
    writeText(lane / ("app/lib/part" + std::to_string(i) + ".dart"), "void f() {}\n");
  }
  writeText(lane / "scripts/deploy.sh", "echo deploy\n");
  writeText(lane / "tool/report.py", "print('report')\n");
  bench::git(lane, "add --all");
  bench::git(lane, "commit --quiet -m Candidate");
  const std::string candidate = revision(lane);
  bench::git(lane, "checkout --quiet --detach " + candidate);

  SystemClock clock;
  PsProcessTable processTable(clock);
  const auto runner = std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  const auto validation =
      std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
          .runner = runner,
          .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(
              std::make_shared<InMemoryHostSecretStore>()),
          .gitExecutable = {}});

  std::vector<double> cold;
  std::vector<double> warm;
  std::size_t checks = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const fs::path cache = root / ("cache-" + std::to_string(round));
    const FoundationSourceValidation::Inputs inputs{.assertDeliveryAuthority = [] {},
                                                    .baseRevision = base,
                                                    .cacheFolder = cache.string(),
                                                    .cancellation = std::nullopt,
                                                    .candidateRevision = candidate,
                                                    .projectRoot = "app",
                                                    .laneDirectory = lane.string()};
    fs::remove_all(lane / "app/.dart_tool");
    auto start = std::chrono::steady_clock::now();
    checks = bench::awaitTask(validation->run(inputs)).size();
    cold.push_back(bench::millisecondsSince(start));
    start = std::chrono::steady_clock::now();
    bench::awaitTask(validation->run(inputs));
    warm.push_back(bench::millisecondsSince(start));
  }
  std::printf("candidate validation, %d files, %zu check records, %d rounds (median ms)\n",
              options.files, checks, options.rounds);
  std::printf("  cold  %8.1f\n", bench::median(cold));
  std::printf("  warm  %8.1f\n", bench::median(warm));
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_candidate_validation_bench", {},
      [](auto options) { return trevix::run(options); });
}
