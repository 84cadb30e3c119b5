// The git lane orchestrator against plain git on one repository of 2,000 files and 500 commits:
// materialise it, prepare a ticket lane, checkpoint a 50-file change, reconcile the lane with an
// advanced main line. Beside each step the same work is done with plain git commands in the same
// run, and the ratio of our time to plain git's is printed. Each step is measured over a few
// rounds on fresh folders; the median is reported. A timed program, not a test: it asserts
// nothing beyond each step having succeeded.

#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/git/rivu_workspace_root_descriptor.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Clocked = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr int kCommits = 500;
constexpr int kChangedFiles = 50;
constexpr int kRounds = 3;

// ---- Plain git ----------------------------------------------------------------------------

QProcessEnvironment gitEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const std::pair<const char*, const char*> fixed[] = {
      {"LC_ALL", "C"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Bench"},
      {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
      {"GIT_COMMITTER_NAME", "Bench"},
      {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
  };
  for (const auto& [key, value] : fixed) {
    environment.insert(QString::fromUtf8(key), QString::fromUtf8(value));
  }
  return environment;
}

std::string git(const fs::path& directory, const std::vector<std::string>& arguments,
                const std::string& input = {}) {
  QProcess process;
  process.setProcessEnvironment(gitEnvironment());
  process.setWorkingDirectory(QString::fromStdString(directory.string()));
  QStringList args;
  for (const std::string& argument : arguments) args << QString::fromStdString(argument);
  process.start(QStringLiteral("/usr/bin/git"), args);
  if (!input.empty()) {
    process.write(input.data(), static_cast<qint64>(input.size()));
  }
  process.closeWriteChannel();
  if (!process.waitForFinished(600'000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    std::string command;
    for (const std::string& argument : arguments) command += " " + argument;
    throw std::runtime_error("git" + command +
                             " failed: " + process.readAllStandardError().toStdString());
  }
  std::string output = process.readAllStandardOutput().toStdString();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string fileName(int index) {
  return "src/module" + std::to_string(index % 40) + "/file" + std::to_string(index) + ".txt";
}

std::string fileContent(int index, int version) {
  std::string content;
  for (int line = 0; line < 20; ++line) {
    content += "line " + std::to_string(line) + " of file " + std::to_string(index) +
               (line == 10 ? ", version " + std::to_string(version) : "") + "\n";
  }
  return content;
}

// A bare server repository whose "main" has kCommits commits over kFiles files, written in one
// fast-import stream: the first commit adds every file, each later one edits four of them.
void createServer(const fs::path& server) {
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
      for (int file = 0; file < kFiles; ++file) blob(fileName(file), fileContent(file, 0));
    } else {
      for (int k = 0; k < 4; ++k) {
        const int file = (commit * 7 + k * 501) % kFiles;
        blob(fileName(file), fileContent(file, commit));
      }
    }
    stream += "\n";
  }
  git(server, {"fast-import", "--quiet"}, stream);
}

// Another party advances the server's main line by one commit that touches other files.
std::string advanceServer(const fs::path& scratch, const fs::path& server, int round) {
  if (!fs::exists(scratch)) {
    git(scratch.parent_path(), {"clone", "--quiet", server.string(), scratch.string()});
  }
  git(scratch, {"pull", "--quiet", "--ff-only"});
  for (int file = 0; file < 5; ++file) {
    const int index = kFiles - 1 - file;
    writeFile(scratch / fileName(index), fileContent(index, 10'000 + round));
  }
  git(scratch, {"commit", "--quiet", "-am", "Main line moves"});
  git(scratch, {"push", "--quiet", "origin", "HEAD:refs/heads/main"});
  return git(scratch, {"rev-parse", "HEAD"});
}

void changeFiles(const fs::path& lane, int round) {
  for (int i = 0; i < kChangedFiles; ++i) {
    const int index = i * 13;
    if (i % 10 == 0) {
      writeFile(lane / ("added/new" + std::to_string(i) + ".txt"), "new " + std::to_string(i));
    } else {
      writeFile(lane / fileName(index), fileContent(index, 20'000 + round));
    }
  }
}

// ---- Ours ---------------------------------------------------------------------------------

template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  auto drive = [](QCoro::Task<T> inner, std::optional<T>* out,
                  std::exception_ptr* failure) -> QCoro::Task<void> {
    try {
      out->emplace(co_await std::move(inner));
    } catch (...) {
      *failure = std::current_exception();
    }
  };
  QCoro::Task<void> driver = drive(std::move(task), &result, &error);
  QEventLoop loop;
  while (!result && !error) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void require(const RivuRepositoryOperationResult& result, const char* step) {
  if (!result.succeeded()) {
    throw std::runtime_error(std::string(step) + " failed: " + result.failureCode().value_or("") +
                             ": " + result.failureMessage().value_or(""));
  }
}

double millisecondsSince(Clocked::time_point start) {
  return std::chrono::duration<double, std::milli>(Clocked::now() - start).count();
}

struct Timings {
  std::map<std::string, std::vector<double>> ours;
  std::map<std::string, std::vector<double>> plain;
};

const std::vector<std::string> kSteps{"materialise", "prepare lane", "checkpoint 50 files",
                                      "reconcile"};

void oneRound(const fs::path& root, const fs::path& server, int round, Timings& timings) {
  SystemClock clock;
  PsProcessTable processTable(clock);
  RivuProcessCommandRunner runner(clock, processTable);
  const RivuGitRepositoryOrchestrator orchestrator(runner, clock, RivuRepositoryIntegrationLock());
  const fs::path mac = root / ("mac-" + std::to_string(round));
  const RivuWorkspaceRootDescriptor workspace = RivuWorkspaceRootDescriptor::fromManagedPaths(
      RivuManagedPaths{(mac / "support").string(), (mac / "cache").string(),
                       (mac / "runtime").string()},
      "workspace");
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create("main", server.string(), "repository", false,
                                                      workspace);
  const RivuRepositoryLaneDescriptor lane = descriptor.ticketLane("bench", "ticket-bench");
  const RivuHostLaunchIdentity identity(RivuIdentifierGenerator::uuidV4(),
                                        RivuIdentifierGenerator::uuidV4(),
                                        RivuIdentifierGenerator::hostProof());

  // Ours.
  auto start = Clocked::now();
  const RivuRepositoryOperationResult materialised =
      await(orchestrator.materializeRepository(descriptor));
  timings.ours["materialise"].push_back(millisecondsSince(start));
  require(materialised, "materializeRepository");
  const std::string base = *materialised.revision();

  start = Clocked::now();
  require(await(orchestrator.prepareTicketLane(base, descriptor, lane)), "prepareTicketLane");
  timings.ours["prepare lane"].push_back(millisecondsSince(start));

  changeFiles(lane.sourceDirectory(), round);
  const RivuRepositoryOperationResult inspected =
      await(orchestrator.inspectTicketLane(descriptor, lane));
  require(inspected, "inspectTicketLane");
  start = Clocked::now();
  const RivuRepositoryOperationResult checkpointed =
      await(orchestrator.checkpointTicket({.baseRevision = base,
                                           .descriptor = descriptor,
                                           .launchIdentity = identity,
                                           .lane = lane,
                                           .message = "Bench checkpoint",
                                           .expectedScope = inspected.paths(),
                                           .push = false}));
  timings.ours["checkpoint 50 files"].push_back(millisecondsSince(start));
  require(checkpointed, "checkpointTicket");

  const std::string mainLine = advanceServer(root / "scratch", server, round * 2);
  require(await(orchestrator.refreshObjectStore(descriptor)), "refreshObjectStore");
  start = Clocked::now();
  const RivuTicketBranchReconciliation reconciled =
      await(orchestrator.reconcileTicketBranch({.message = "Bench: integrate latest default branch",
                                                .defaultRevision = mainLine,
                                                .descriptor = descriptor,
                                                .lane = lane}));
  timings.ours["reconcile"].push_back(millisecondsSince(start));
  if (reconciled.failureCode() || reconciled.requiresWorkerResolution()) {
    throw std::runtime_error("reconcileTicketBranch failed: " +
                             reconciled.failureMessage().value_or("conflicts"));
  }

  // Plain git, the same work.
  const fs::path plain = root / ("plain-" + std::to_string(round));
  fs::create_directories(plain);
  start = Clocked::now();
  git(plain, {"clone", "--quiet", "--bare", "--no-tags", server.string(), "store.git"});
  git(plain / "store.git",
      {"worktree", "add", "--quiet", "--detach", (plain / "main").string(), "main"});
  timings.plain["materialise"].push_back(millisecondsSince(start));
  const std::string plainBase = git(plain / "store.git", {"rev-parse", "main"});

  start = Clocked::now();
  git(plain / "store.git",
      {"worktree", "add", "--quiet", "-b", "trevix/bench", (plain / "ticket").string(), plainBase});
  timings.plain["prepare lane"].push_back(millisecondsSince(start));

  changeFiles(plain / "ticket", round);
  start = Clocked::now();
  git(plain / "ticket", {"add", "-A"});
  git(plain / "ticket", {"commit", "--quiet", "-m", "Bench checkpoint"});
  timings.plain["checkpoint 50 files"].push_back(millisecondsSince(start));

  const std::string plainMain = advanceServer(root / "scratch", server, round * 2 + 1);
  git(plain / "store.git", {"fetch", "--quiet", "origin", "+refs/heads/main:refs/heads/main"});
  start = Clocked::now();
  git(plain / "ticket", {"merge", "--quiet", "--no-ff", "--no-edit", "-m",
                         "Bench: integrate latest default branch", plainMain});
  timings.plain["reconcile"].push_back(millisecondsSince(start));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int runBench() {
  const fs::path root =
      fs::temp_directory_path() /
      ("trevix_lanes_bench_" + std::to_string(QCoreApplication::applicationPid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path server = root / "server.git";
  auto start = Clocked::now();
  createServer(server);
  std::printf("repository: %d files, %d commits (built in %.0f ms); %d rounds, median shown\n",
              kFiles, kCommits, millisecondsSince(start), kRounds);

  Timings timings;
  int status = 0;
  try {
    for (int round = 0; round < kRounds; ++round) oneRound(root, server, round, timings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lanes_bench: %s\n", e.what());
    status = 1;
  }
  if (status == 0) {
    std::printf("%-22s %12s %16s %8s\n", "step", "ours (ms)", "plain git (ms)", "ratio");
    for (const std::string& step : kSteps) {
      const double ours = median(timings.ours[step]);
      const double plain = median(timings.plain[step]);
      std::printf("%-22s %12.1f %16.1f %8.2f\n", step.c_str(), ours, plain, ours / plain);
    }
  }
  fs::remove_all(root);
  return status;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return trevix::runBench();
}
