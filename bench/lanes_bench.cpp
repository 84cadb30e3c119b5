// The git lane orchestrator beside plain git, on generated repositories of a given number of
// files and 300 commits: every lane operation (materialise, prepare a ticket lane, inspect it,
// checkpoint 50 changed files, checkpoint with a push, refresh, reconcile with an advanced main
// line, retire), each next to the git commands a careful user would type for the same outcome,
// in the same run and in alternating order. Per operation it prints the medians of both times,
// the median of the per-round ratios (ours / plain git) and how many git processes each side
// started. A timed program, not a test: it asserts nothing beyond each step having succeeded.
//
//   trevix_lanes_bench [--rounds N] [--grow MB] [FILES ...]   (default: 10000 files, 5 rounds)
//
// Plain git starts through posix_spawn, as a shell starts it. --grow runs both inside a process
// grown by that many resident megabytes, as the application is when the lanes run in it.
//
// Last measured in Release on a busy machine (load 7 to 17 on 8 cores, the benchmark pinned to
// two cores that other jobs also used), 15 rounds at 1k, 7 at 10k, 3 at 50k; the median ratio
// ours / plain git, then git processes ours / plain (each side's merge also starts git's own
// `stash create`, which neither count shows). Single figures move by up to 0.2 between runs
// at this load:
//
//   operation              1k     1k +300 MB   10k    10k +300 MB   50k    50k +300 MB   processes
//   materialise            1.20   1.01         1.06   1.01          1.00   0.98          3 / 2
//   prepare lane           1.10   1.18         0.96   1.00          1.02   1.05          2 / 1
//   inspect                1.20   1.25         0.93   1.02          0.94   1.22          1 / 1
//   checkpoint 50 files    0.96   1.16         0.99   1.09          1.15   1.03          3 / 2
//   checkpoint with push   1.16   1.19         1.04   1.36          1.16   1.17          5 / 3
//   refresh                0.99   1.04         0.76   1.04          1.06   1.22          2 / 2
//   reconcile              1.28   1.20         1.24   1.39          1.45   1.06          2 / 1
//   retire                 0.88   0.95         1.01   1.05          0.83   0.98          3 / 2
//
// The checkpoint's processes beyond plain git are its status before staging (scope, conflicts
// and HEAD, before anything is staged); a checkpoint past its base adds the read of its paths
// since the base, and the ancestry test unless this engine found or made that HEAD on the base.
// Reconciliation's is the status that refuses a lane with work in it, which a merge alone would
// carry along. That status keeps git's untracked cache in
// the lane's index, so it looks again only into folders that changed, and skips the counts
// ahead of an upstream; its merge leaves out git's automatic maintenance (a process of its own,
// some 3 ms of a 20 ms merge at 1k), which the fetches and checkpoint commits still run. What
// remains beyond plain git is the status's look at every tracked file. Our process runner itself
// costs 0.02 to 0.1 ms a process beyond plain posix_spawn, also in a process grown by 300 MB
// (trevix_process_start_bench).
// Measured again on a machine shared by other builds (load 6 to 8 on 15 cores; 5 rounds at 1k
// and 10k, 3 at 50k), ratios at 1k / 10k / 50k: reconcile 1.31 / 1.23 / 1.25, checkpoint 50
// files 1.32 / 1.09 / 0.95, checkpoint with push 1.20 / 1.16 / 0.98 (5 / 3 processes: a
// checkpoint on top of one this engine made no longer tests the base's ancestry again), inspect
// 0.95 / 1.52 / 0.39, retire 0.90 / 0.95 / 1.06, the others 0.94 to 1.10; single figures move by
// 0.2 to 0.4 between runs at this load. Where the goal of 1.2 is missed, the cause:
//  - reconcile and checkpoint: the status before the merge (or the staging) that refuses a lane
//    with work in it, or fixes the scope; one look at every tracked file and a process, some 6 ms
//    at 1k beside a 20 ms merge. Git has no merge or commit that refuses on its own what the
//    lane must not carry along; only such a command (or a merge that reported the unrelated
//    changes it carried) would meet it.
//  - inspect: the lane's first status after its checkout writes git's untracked cache into the
//    index (a read of every folder and a write of the index beside plain git's status), which
//    every later status of the lane reuses; the checkout's files, all as new as the index, are
//    read whole by both sides, and that dominates and varies (0.93 to 1.52 at 10k).
//  - retire: its status is the check a plain `worktree remove` makes itself, through the cache,
//    plus one process; the removal of the files dominates, and its worst rounds (5.25 at 50k
//    once) are the file system's, not ours.

#include "base/clock.h"
#include "bench_support.h"
#include "plain_git.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/paths/rivu_managed_paths.h"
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
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace trevix {
namespace {

namespace fs = std::filesystem;
using Clocked = std::chrono::steady_clock;

constexpr int kCommits = 300;
constexpr int kChangedFiles = 50;

// ---- Plain git ----------------------------------------------------------------------------

// The plain side, as a shell starts git (and the untimed set-ups).
bench::PlainRunner& plainRunner() {
  static bench::PlainRunner runner;
  return runner;
}

std::string git(const fs::path& directory, const std::vector<std::string>& arguments,
                const std::string& input = {}) {
  return plainRunner().git(directory, arguments, input);
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// About 20 files a folder, three folders deep, as real projects nest them: a flat tree of a few
// wide folders would flatter every walk of the lane.
std::string fileName(int index) {
  const int folder = index / 20;
  return "src/part" + std::to_string(folder / 100) + "/area" + std::to_string(folder / 10 % 10) +
         "/unit" + std::to_string(folder % 10) + "/file" + std::to_string(index) + ".txt";
}

std::string fileContent(int index, int version) {
  std::string content;
  for (int line = 0; line < 20; ++line) {
    content += "line " + std::to_string(line) + " of file " + std::to_string(index) +
               (line == 10 ? ", version " + std::to_string(version) : "") + "\n";
  }
  return content;
}

// A bare server repository whose "main" has kCommits commits over `files` files, written in one
// fast-import stream: the first commit adds every file, each later one edits four of them.
void createServer(const fs::path& server, int files) {
  git(server.parent_path(),
      {"init", "--quiet", "--bare", "--initial-branch=main", server.string()});
  std::string stream;
  const auto blob = [&stream](const std::string& path, const std::string& content) {
    stream += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  };
  for (int commit = 0; commit < kCommits; ++commit) {
    const std::string message = "Commit " + std::to_string(commit) + "\n";
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " +
              std::to_string(1'700'000'000 + commit) + " +0000\ndata " +
              std::to_string(message.size()) + "\n" + message;
    if (commit == 0) {
      for (int file = 0; file < files; ++file) blob(fileName(file), fileContent(file, 0));
    } else {
      for (int k = 0; k < 4; ++k) {
        const int file = (commit * 7 + k * 501) % files;
        blob(fileName(file), fileContent(file, commit));
      }
    }
    stream += "\n";
  }
  git(server, {"fast-import", "--quiet"}, stream);
}

// Another party advances the server's main line by one commit that touches files no lane edits.
std::string advanceServer(const fs::path& scratch, const fs::path& server, int files, int round) {
  if (!fs::exists(scratch)) {
    git(scratch.parent_path(), {"clone", "--quiet", server.string(), scratch.string()});
  }
  git(scratch, {"pull", "--quiet", "--ff-only"});
  for (int file = 0; file < 5; ++file) {
    const int index = files - 1 - file;
    writeFile(scratch / fileName(index), fileContent(index, 10'000 + round));
  }
  git(scratch, {"commit", "--quiet", "-am", "Main line moves"});
  git(scratch, {"push", "--quiet", "origin", "HEAD:refs/heads/main"});
  return git(scratch, {"rev-parse", "HEAD"});
}

// An agent edits a lane long after its checkout. Git cannot trust the timestamps of files
// written in the same second as the index that records them, and re-reads every such file on each
// later index write; a lane edited within that second would measure the benchmark's own pace.
void settleCheckouts() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(20));
}

// 50 changed files of a lane: one in ten new, the others edited.
void changeFiles(const fs::path& lane, int version) {
  for (int i = 0; i < kChangedFiles; ++i) {
    const int index = i * 13;
    if (i % 10 == 0) {
      writeFile(lane / ("added/new" + std::to_string(i) + "-" + std::to_string(version) + ".txt"),
                "new " + std::to_string(i));
    } else {
      writeFile(lane / fileName(index), fileContent(index, version));
    }
  }
}

// ---- Ours ---------------------------------------------------------------------------------

// Counts the processes the orchestrator starts: git and anything else.
class CountingRunner final : public RivuPlatformCommandRunner {
 public:
  explicit CountingRunner(RivuPlatformCommandRunner& inner) : m_inner(inner) {}
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    ++(command.executable() == "/usr/bin/git" ? git : other);
    return m_inner.run(std::move(command));
  }
  int git = 0;
  int other = 0;

 private:
  RivuPlatformCommandRunner& m_inner;
};

const RivuRepositoryOperationResult& require(const RivuRepositoryOperationResult& result,
                                             const char* step) {
  if (!result.succeeded()) {
    throw std::runtime_error(std::string(step) + " failed: " + result.failureCode().value_or("") +
                             ": " + result.failureMessage().value_or(""));
  }
  return result;
}

void require(const RivuTicketBranchReconciliation& result, const char* step) {
  if (result.failureCode()) {
    throw std::runtime_error(std::string(step) + " failed: " + *result.failureCode() + ": " +
                             result.failureMessage().value_or(""));
  }
}

// ---- One round ----------------------------------------------------------------------------

struct Sample {
  double milliseconds = 0;
  int processes = 0;
  int otherProcesses = 0;
};

struct Samples {
  std::vector<Sample> ours;
  std::vector<Sample> plain;
};

const std::vector<std::string> kOperations{
    "materialise",          "prepare lane", "inspect",   "checkpoint 50 files",
    "checkpoint with push", "refresh",      "reconcile", "retire"};

class Round {
 public:
  Round(const fs::path& root, const fs::path& server, int files, int round)
      : m_root(root),
        m_server(server),
        m_files(files),
        m_round(round),
        m_processTable(m_clock),
        m_platform(m_clock, m_processTable),
        m_counting(m_platform),
        m_orchestrator(m_counting, m_clock, RivuRepositoryIntegrationLock()),
        m_descriptor(RivuRepositoryMaterializationDescriptor::create(
            "main", server.string(), "repository", false, workspace(root, round))),
        m_lane(m_descriptor.ticketLane("bench-" + std::to_string(round), "ticket-bench")),
        m_identity(RivuIdentifierGenerator::uuidV4(), RivuIdentifierGenerator::uuidV4(),
                   RivuIdentifierGenerator::hostProof()),
        m_plain(root / ("plain-" + std::to_string(round))),
        m_plainBranch("trevix/plain-" + std::to_string(round)) {
    fs::create_directories(m_plain);
  }

  void run(std::map<std::string, Samples>& samples) {
    measure(
        "materialise", samples, [this] { materialiseOurs(); },
        [this] {
          git(m_plain, {"clone", "--quiet", "--bare", "--no-tags", m_server.string(), "store.git"});
          git(store(),
              {"worktree", "add", "--quiet", "--detach", (m_plain / "main").string(), "main"});
        });
    const std::string plainBase = git(store(), {"rev-parse", "main"});
    measure(
        "prepare lane", samples,
        [this] {
          require(bench::awaitTask(m_orchestrator.prepareTicketLane(m_base, m_descriptor, m_lane)),
                  "prepareTicketLane");
        },
        [&] {
          git(store(),
              {"worktree", "add", "--quiet", "-b", m_plainBranch, lane().string(), plainBase});
        });

    settleCheckouts();
    changeFiles(m_lane.sourceDirectory(), 20'000 + m_round);
    changeFiles(lane(), 20'000 + m_round);
    measure(
        "inspect", samples,
        [this] {
          m_inspected = require(bench::awaitTask(m_orchestrator.inspectTicketLane(m_descriptor, m_lane)),
                                "inspectTicketLane")
                            .paths();
        },
        [this] {
          git(lane(), {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
        });
    measure(
        "checkpoint 50 files", samples, [this] { checkpointOurs(false); },
        [this] {
          git(lane(), {"add", "-A"});
          git(lane(), {"commit", "--quiet", "-m", "Bench checkpoint"});
        });

    changeFiles(m_lane.sourceDirectory(), 30'000 + m_round);
    changeFiles(lane(), 30'000 + m_round);
    m_inspected =
        require(bench::awaitTask(m_orchestrator.inspectTicketLane(m_descriptor, m_lane)), "inspectTicketLane")
            .paths();
    measure(
        "checkpoint with push", samples, [this] { checkpointOurs(true); },
        [this] {
          git(lane(), {"add", "-A"});
          git(lane(), {"commit", "--quiet", "-m", "Bench checkpoint"});
          git(lane(), {"push", "--quiet", "origin", "HEAD:refs/heads/" + m_plainBranch});
        });

    const std::string mainLine = advanceServer(m_root / "scratch", m_server, m_files, m_round);
    measure(
        "refresh", samples,
        [this] {
          require(bench::awaitTask(m_orchestrator.refreshObjectStore(m_descriptor)), "refreshObjectStore");
        },
        [this] {
          git(store(), {"fetch", "--quiet", "--prune", "--no-tags", "origin",
                        "+refs/heads/*:refs/remotes/origin/*"});
          git(store(), {"rev-parse", "refs/remotes/origin/main"});
        });
    std::string laneRevision;
    measure(
        "reconcile", samples,
        [&] {
          const RivuTicketBranchReconciliation reconciled =
              bench::awaitTask(m_orchestrator.reconcileTicketBranch(
                  {.message = "Bench: integrate latest default branch",
                   .defaultRevision = mainLine,
                   .descriptor = m_descriptor,
                   .lane = m_lane}));
          require(reconciled, "reconcileTicketBranch");
          if (reconciled.requiresWorkerResolution()) {
            throw std::runtime_error("reconcileTicketBranch left conflicts");
          }
          laneRevision = reconciled.laneRevision();
        },
        [&] {
          git(lane(), {"merge", "--quiet", "--no-ff", "--no-edit", "-m",
                       "Bench: integrate latest default branch", mainLine});
        });
    measure(
        "retire", samples,
        [&] {
          require(bench::awaitTask(m_orchestrator.retireTicketLane(m_descriptor, laneRevision, m_lane)),
                  "retireTicketLane");
        },
        [this] {
          git(store(), {"worktree", "remove", lane().string()});
          git(store(), {"update-ref", "-d", "refs/heads/" + m_plainBranch});
        });
  }

 private:
  static RivuWorkspaceRootDescriptor workspace(const fs::path& root, int round) {
    const fs::path mac = root / ("mac-" + std::to_string(round));
    return RivuWorkspaceRootDescriptor::fromManagedPaths(
        RivuManagedPaths{(mac / "support").string(), (mac / "cache").string(),
                         (mac / "runtime").string()},
        "workspace");
  }

  fs::path store() const { return m_plain / "store.git"; }
  fs::path lane() const { return m_plain / "ticket"; }

  void materialiseOurs() {
    const RivuRepositoryOperationResult result =
        bench::awaitTask(m_orchestrator.materializeRepository(m_descriptor));
    require(result, "materializeRepository");
    m_base = *result.revision();
  }

  void checkpointOurs(bool push) {
    require(bench::awaitTask(m_orchestrator.checkpointTicket({.baseRevision = m_base,
                                                   .descriptor = m_descriptor,
                                                   .launchIdentity = m_identity,
                                                   .lane = m_lane,
                                                   .message = "Bench checkpoint",
                                                   .expectedScope = m_inspected,
                                                   .push = push})),
            "checkpointTicket");
  }

  // Both sides of one operation, in an order that alternates from round to round.
  void measure(const std::string& operation, std::map<std::string, Samples>& samples,
               const std::function<void()>& ours, const std::function<void()>& plain) {
    Sample oursSample;
    Sample plainSample;
    const auto runOurs = [&] {
      m_counting.git = 0;
      m_counting.other = 0;
      const auto start = Clocked::now();
      ours();
      oursSample = {bench::millisecondsSince(start), m_counting.git, m_counting.other};
    };
    const auto runPlain = [&] {
      plainRunner().processes = 0;
      const auto start = Clocked::now();
      plain();
      plainSample = {bench::millisecondsSince(start), plainRunner().processes, 0};
    };
    if (m_round % 2 == 0) {
      runOurs();
      runPlain();
    } else {
      runPlain();
      runOurs();
    }
    samples[operation].ours.push_back(oursSample);
    samples[operation].plain.push_back(plainSample);
  }

  fs::path m_root;
  fs::path m_server;
  int m_files;
  int m_round;
  SystemClock m_clock;
  PsProcessTable m_processTable;
  RivuProcessCommandRunner m_platform;
  CountingRunner m_counting;
  RivuGitRepositoryOrchestrator m_orchestrator;
  RivuRepositoryMaterializationDescriptor m_descriptor;
  RivuRepositoryLaneDescriptor m_lane;
  RivuHostLaunchIdentity m_identity;
  fs::path m_plain;
  std::string m_plainBranch;
  std::string m_base;
  std::vector<std::string> m_inspected;
};

int benchOneSize(const fs::path& root, int files, int rounds) {
  const fs::path folder = root / std::to_string(files);
  fs::create_directories(folder);
  const fs::path server = folder / "server.git";
  const auto start = Clocked::now();
  createServer(server, files);
  std::printf(
      "\nrepository: %d files, %d commits (built in %.0f ms); %d rounds, order "
      "alternating\n",
      files, kCommits, bench::millisecondsSince(start), rounds);

  std::map<std::string, Samples> samples;
  for (int round = 0; round < rounds; ++round) {
    Round(folder, server, files, round).run(samples);
  }
  // Medians, then the worst round of each side and the worst of the per-round ratios.
  std::printf("%-22s %10s %10s %7s %10s %10s %7s %16s\n", "operation", "ours ms", "git ms",
              "ratio", "ours max", "git max", "max", "git processes");
  for (const std::string& operation : kOperations) {
    const Samples& s = samples[operation];
    std::vector<double> ours;
    std::vector<double> plain;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < s.ours.size(); ++i) {
      ours.push_back(s.ours[i].milliseconds);
      plain.push_back(s.plain[i].milliseconds);
      ratios.push_back(s.ours[i].milliseconds / s.plain[i].milliseconds);
    }
    const Sample& last = s.ours.back();
    const std::string others =
        last.otherProcesses ? " (+" + std::to_string(last.otherProcesses) + " other)" : "";
    std::printf("%-22s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f %8d / %d%s\n", operation.c_str(),
                bench::median(ours), bench::median(plain), bench::median(ratios),
                bench::worst(ours), bench::worst(plain), bench::worst(ratios), last.processes,
                s.plain.back().processes, others.c_str());
  }
  std::fflush(stdout);
  fs::remove_all(folder);
  return 0;
}

int runBench(const std::vector<std::string>& arguments) {
  int rounds = 5;
  std::vector<int> sizes;
  std::size_t grownMegabytes = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--rounds" && i + 1 < arguments.size()) {
      rounds = std::max(1, std::atoi(arguments[++i].c_str()));
    } else if (arguments[i] == "--grow" && i + 1 < arguments.size()) {
      grownMegabytes = static_cast<std::size_t>(std::max(0, std::atoi(arguments[++i].c_str())));
    } else {
      sizes.push_back(std::max(1000, std::atoi(arguments[i].c_str())));
    }
  }
  if (sizes.empty()) sizes.push_back(10'000);
  // The application holds a Qt Quick engine and the backend: the orchestrator runs inside a
  // process that large. Every page is written, so that it is resident and mapped.
  std::vector<char> ballast(grownMegabytes * 1024 * 1024);
  for (std::size_t at = 0; at < ballast.size(); at += 4096) ballast[at] = static_cast<char>(at);
  if (grownMegabytes > 0) std::printf("process grown by %zu MB\n", grownMegabytes);

  const fs::path root =
      fs::temp_directory_path() /
      ("trevix_lanes_bench_" + std::to_string(QCoreApplication::applicationPid()));
  fs::remove_all(root);
  fs::create_directories(root);
  int status = 0;
  try {
    for (const int files : sizes) benchOneSize(root, files, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lanes_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(root);
  volatile char keep = ballast.empty() ? 0 : ballast[ballast.size() / 2];
  (void)keep;
  return status;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return trevix::runBench(arguments);
}
