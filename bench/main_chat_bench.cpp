// The wait before a project's first Main Chat turn can start: FoundationMainChatRepositoryService
// preparing the Main Chat lane of a repository already materialised on this host (the remote's
// default branch fetched, the persistent worktree recovered and checked, the project folder
// resolved), beside the plain git commands it stands for, in alternating order. Prints the
// medians of both, the median of the per-round ratios (ours / plain git) and the git processes
// each side started. A timed program, not a test: it asserts nothing beyond each step succeeding.
//
//   trevix_main_chat_bench [--rounds N] [FILES]   (default: 10000 files, 7 rounds)
//
// It sets HOME to a temporary folder of its own, so the host's managed folders land there.
//
// Last measured only in the sanitized Debug build (ours instrumented, git not), 10k files, 5
// rounds: ours 161 ms, plain git 51 ms, median ratio 3.31, git processes 11 / 4. The processes
// beyond plain git are recovery's checks of the record against the branch (common directory,
// branch, status, revision, ancestry) and the project folder's containment; a Release figure is
// still to be taken.

#include "agents/host/main_chat/foundation_main_chat_repository_service.h"
#include "base/clock.h"
#include "bench_support.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>

extern char** environ;

namespace trevix {
namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

constexpr int kServerCommits = 30;

int gMainChatPlainProcesses = 0;

// Runs git as a shell would, its outputs discarded; input, when given, comes from a file.
void plainGit(const fs::path& directory, const std::vector<std::string>& arguments,
              const fs::path& input = {}) {
  ++gMainChatPlainProcesses;
  std::vector<std::string> storage{"git"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("git " + arguments.front() + " failed");
  }
}

// A bare server whose "main" has every file in its first commit and a few edits after it.
void createMainChatServer(const fs::path& server, int files) {
  plainGit(server.parent_path(),
           {"init", "--quiet", "--bare", "--initial-branch=main", server.string()});
  std::string stream;
  for (int commit = 0; commit < kServerCommits; ++commit) {
    const std::string message = "Commit " + std::to_string(commit) + "\n";
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " +
              std::to_string(1'700'000'000 + commit) + " +0000\ndata " +
              std::to_string(message.size()) + "\n" + message;
    for (int file = 0; file < files; ++file) {
      if (commit > 0 && file % 997 != commit % 997) continue;
      const int folder = file / 20;
      const std::string path = "src/part" + std::to_string(folder / 100) + "/area" +
                               std::to_string(folder / 10 % 10) + "/file" + std::to_string(file) +
                               ".txt";
      const std::string content =
          "file " + std::to_string(file) + " version " + std::to_string(commit) + "\n";
      stream += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    }
    stream += "\n";
  }
  const fs::path input = server.parent_path() / "fast-import.stream";
  std::ofstream(input, std::ios::binary | std::ios::trunc) << stream;
  plainGit(server, {"fast-import", "--quiet"}, input);
  fs::remove(input);
}

class CountingMainChatRunner final : public RivuPlatformCommandRunner {
 public:
  explicit CountingMainChatRunner(std::shared_ptr<RivuPlatformCommandRunner> inner)
      : m_inner(std::move(inner)) {}
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    ++processes;
    return m_inner->run(std::move(command));
  }
  int processes = 0;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_inner;
};

int runMainChatBench(int rounds, int files) {
  const bench::TemporaryRoot temporary("main-chat");
  const fs::path& root = temporary.path();
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  for (const char* name :
       {"TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "TREVIX_RIVU_CACHE_DIRECTORY",
        "TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    ::unsetenv(name);
  }
  const fs::path server = root / "server.git";
  createMainChatServer(server, files);

  SystemClock clock;
  PsProcessTable processTable(clock);
  auto platform = std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  auto counting = std::make_shared<CountingMainChatRunner>(platform);
  auto orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(
      *counting, clock, RivuRepositoryIntegrationLock());
  FoundationMainChatRepositoryService service(
      {.repositoryAttachments = std::make_shared<RivuRepositoryAttachmentsImpl>(platform),
       .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
       .orchestrator = orchestrator,
       .tipGateway = nullptr,
       .runner = counting,
       .mintToken = [](RivuGitHubInstallationTokenRequest request)
           -> QCoro::Task<RivuGitHubInstallationToken> {
         co_return RivuGitHubInstallationToken{.repositoryId = request.repositoryId,
                                               .token = "bench-token",
                                               .expiresAtIso8601 = "2100-01-01T00:00:00.000Z"};
       }},
      RivuHostLaunchIdentity("bench-host", "bench-session", "bench-proof"), clock);

  FoundationMainChatContext context;
  context.project.id = "project";
  context.project.organizationId = "org";
  context.project.repositoryId = "repository";
  context.repository.id = "repository";
  context.repository.organizationId = "org";
  context.repository.remoteUrl = server.string();
  context.repository.providerRepositoryId = "R_1";
  context.repository.providerInstallationId = "1";
  RivuMainChatLaneLease lease;
  lease.organizationId = "org";
  lease.projectId = "project";
  lease.repositoryId = "repository";
  lease.laneId = "project";
  lease.generationId = "generation";
  lease.generation.id = "generation";
  lease.generation.createdAtIso8601 = "2026-01-01T00:00:00.000Z";
  lease.generation.updatedAtIso8601 = "2026-01-01T00:00:00.000Z";

  // Both sides materialised and their lanes checked out before the timed rounds.
  const FoundationPreparedMainChatChange first = bench::awaitTask(service.prepare(context, lease));
  const fs::path plain = root / "plain";
  fs::create_directories(plain);
  plainGit(plain, {"clone", "--quiet", "--bare", "--no-tags", server.string(), "store.git"});
  const fs::path store = plain / "store.git";
  const fs::path lane = plain / "lane";
  plainGit(store, {"worktree", "add", "--quiet", "-b", "trevix/main-chat/project/generation",
                   lane.string(), "main"});

  std::vector<double> ours;
  std::vector<double> plainTimes;
  std::vector<double> ratios;
  int ourProcesses = 0;
  int plainProcesses = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto measureOurs = [&] {
      const int before = counting->processes;
      const auto start = BenchClock::now();
      const FoundationPreparedMainChatChange prepared =
          bench::awaitTask(service.prepare(context, lease));
      ours.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
      ourProcesses = counting->processes - before;
      if (prepared.projectDirectory != first.projectDirectory) {
        throw std::runtime_error("the lane moved between rounds");
      }
    };
    const auto measurePlain = [&] {
      const int before = gMainChatPlainProcesses;
      const auto start = BenchClock::now();
      plainGit(store, {"fetch", "--quiet", "--no-tags", server.string(),
                       "+refs/heads/main:refs/remotes/origin/main"});
      plainGit(lane, {"symbolic-ref", "HEAD"});
      plainGit(lane, {"rev-parse", "HEAD"});
      plainGit(lane, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
      plainTimes.push_back(
          std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
      plainProcesses = gMainChatPlainProcesses - before;
    };
    if (round % 2 == 0) {
      measureOurs();
      measurePlain();
    } else {
      measurePlain();
      measureOurs();
    }
    ratios.push_back(ours.back() / plainTimes.back());
  }
  std::printf("Main Chat prepare, %d files, %d rounds\n", files, rounds);
  std::printf("  ours %.1f ms, plain git %.1f ms, median ratio %.2f, git processes %d / %d\n",
              bench::median(ours), bench::median(plainTimes), bench::median(ratios), ourProcesses, plainProcesses);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_main_chat_bench", {},
      [](auto arguments) { return trevix::runMainChatBench(arguments.rounds, arguments.files); });
}
