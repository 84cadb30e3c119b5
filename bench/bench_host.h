#pragma once

// What the benchmarks of host work share: an install identity kept in memory, the host's folders
// under a temporary folder of the benchmark's own, documents written as the backend's own, the
// host as the run benchmarks compose it (its commands counted), and a worker that reports one
// turn ready.

#include "agents/runs/foundation_run_preparation.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "bench_support.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trevix::bench {

// The first candidates offered are kept, as the keyring keeps them.
class MemoryInstallIdentityStore final : public RivuHostInstallIdentityStore {
 public:
  QCoro::Task<std::string> resolve(std::string candidate) override {
    if (!installId) installId = std::move(candidate);
    std::string kept = *installId;
    co_return kept;
  }
  QCoro::Task<std::string> resolveProof(std::string candidate) override {
    if (!proof) proof = std::move(candidate);
    std::string kept = *proof;
    co_return kept;
  }
  std::optional<std::string> installId;
  std::optional<std::string> proof;
};

// HOME and the host's folders under `root`, with a "checkout" folder beside them; git reads no
// system configuration.
inline void useHostFolders(const std::filesystem::path& root) {
  for (const char* folder : {"home", "support", "cache", "runtime", "checkout"}) {
    std::filesystem::create_directories(root / folder);
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (root / "support").c_str(), 1);
  ::setenv("TREVIX_RIVU_CACHE_DIRECTORY", (root / "cache").c_str(), 1);
  ::setenv("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", (root / "runtime").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// A document as the backend writes it, past the rules.
inline void seedDocument(EmbeddedBackendServer& server, const std::string& path,
                         const Value& data) {
  server.documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                   DocumentReference(path),
                                                   SetMode::Overwrite,
                                                   documentDataFromValue(data),
                                                   {}}},
                                    {});
}

// Whether a command makes git look at every file of a work tree: a status, a diff against the work
// tree, a whole-tree add, or a command that moves a work tree (switch, checkout, restore, reset,
// merge, stash). Reads of the object store and of an index alone are not scans, nor is a diff
// between two revisions.
inline bool scansWorkTree(const RivuPlatformCommand& command) {
  const std::vector<std::string>& arguments = command.arguments();
  std::size_t at = 0;
  // The options before git's subcommand, some of which take a value.
  static const std::set<std::string> kValued{"-C", "-c", "--git-dir", "--work-tree"};
  while (at < arguments.size() && arguments[at].starts_with("-")) {
    at += kValued.count(arguments[at]) ? 2 : 1;
  }
  if (at >= arguments.size()) return false;
  const std::string& verb = arguments[at];
  const auto has = [&](const char* option) {
    for (std::size_t i = at + 1; i < arguments.size(); ++i) {
      if (arguments[i] == option) return true;
    }
    return false;
  };
  static const std::set<std::string> kMoving{"switch", "checkout", "restore", "reset",
                                             "merge",  "stash",    "status",  "diff-files"};
  if (kMoving.count(verb)) return true;
  if (verb == "add") return has("-A") || has("--all") || has(".");
  if (verb == "diff") {
    if (has("--cached") || has("--staged")) return false;
    // Two revisions (or a range) compare trees in the object store and leave the work tree be.
    int revisions = 0;
    for (std::size_t i = at + 1; i < arguments.size() && arguments[i] != "--"; ++i) {
      if (arguments[i].starts_with("-")) continue;
      if (arguments[i].find("..") != std::string::npos) return false;
      ++revisions;
    }
    return revisions < 2;
  }
  if (verb == "commit") return has("-a") || has("--all");
  return false;
}

// The platform runner with a count of what it started: each command's label, how long it ran and
// whether it looked at a whole work tree. The benchmarks read and reset it between steps.
class CountingCommandRunner final : public RivuPlatformCommandRunner {
 public:
  struct Started {
    std::string label;
    bool scan = false;
    double milliseconds = 0;
  };

  explicit CountingCommandRunner(std::shared_ptr<RivuPlatformCommandRunner> inner)
      : m_inner(std::move(inner)) {}

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    const std::size_t index = started.size();
    started.push_back({command.label(), scansWorkTree(command), 0});
    const auto start = std::chrono::steady_clock::now();
    RivuPlatformCommandResult result = co_await m_inner->run(std::move(command));
    started[index].milliseconds = millisecondsSince(start);
    co_return result;
  }

  int scans() const {
    int count = 0;
    for (const Started& command : started) count += command.scan ? 1 : 0;
    return count;
  }

  // One line per label: how often it ran, its time in all, and whether it scans.
  void print(const char* indent = "    ") const {
    std::map<std::string, std::pair<int, double>> byLabel;
    std::map<std::string, bool> scanning;
    for (const Started& command : started) {
      auto& [count, total] = byLabel[command.label];
      ++count;
      total += command.milliseconds;
      scanning[command.label] = command.scan;
    }
    for (const auto& [label, figures] : byLabel) {
      std::printf("%s%3d x %-60s %7.1f ms%s\n", indent, figures.first, label.c_str(),
                  figures.second, scanning[label] ? "  (scans the work tree)" : "");
    }
  }

  std::vector<Started> started;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_inner;
};

// This Mac on the embedded backend: its process runner (counting what it starts) and git
// orchestrator, the repository attachments, the foundation and host gateways, and a launch enrolled and registered. Its members
// refer to each other: it lives where it is made.
class BenchRunHost {
 public:
  BenchRunHost(Clock& clock, std::shared_ptr<Backend> backend,
               std::shared_ptr<CallableFunctions> functions = nullptr,
               std::shared_ptr<RivuReadTelemetry> telemetry = nullptr)
      : m_backend(std::move(backend)),
        processTable(clock),
        processes(clock, processTable),
        runner(std::make_shared<CountingCommandRunner>(
            std::make_shared<RivuProcessCommandRunner>(clock, processTable))),
        orchestrator(std::make_shared<RivuGitRepositoryOrchestrator>(
            *runner, clock, RivuRepositoryIntegrationLock())),
        attachments(std::make_shared<RivuRepositoryAttachmentsImpl>(runner)),
        foundation(RivuFoundationGatewayImpl::create(
            m_backend, clock,
            telemetry ? std::move(telemetry)
                      : std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}))),
        functions(functions ? std::move(functions) : m_backend->services().functions),
        hosts(std::make_shared<RivuHostGatewayImpl>(
            this->functions, identities, [](const char*) { return std::optional<std::string>(); })),
        launch(registerLaunch()) {}
  BenchRunHost(const BenchRunHost&) = delete;
  BenchRunHost& operator=(const BenchRunHost&) = delete;

  // A new launch of the same installation, as after a restart, enrolled and registered.
  RivuHostLaunchIdentity registerLaunch() {
    awaitTask(hosts->enrollCurrentInstallation());
    RivuHostLaunchIdentity made(*identities->installId, RivuIdentifierGenerator::uuidV4(),
                                *identities->proof);
    RivuHostRegistrationDetails details;
    details.displayName = "bench-mac";
    details.osVersion = "Linux";
    details.appVersion = "1.0.0";
    details.appBuildNumber = "100";
    details.capabilities.capabilityKeys = {"git-worktrees-v1"};
    details.capabilities.healthyAgentBackends = {"codex"};
    awaitTask(hosts->registerHost(made, details));
    return made;
  }

  // The run's preparation of a repository attached on this Mac; its managed tip is published.
  std::shared_ptr<FoundationRunPreparation> localPreparation() const {
    return std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
        .repositoryAttachments = attachments,
        .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
        .orchestrator = orchestrator,
        .tipGateway = std::make_shared<RivuLocalManagedRepositoryTipGatewayImpl>(
            RivuLocalManagedRepositoryTipGatewayImpl::Services{
                .documents = m_backend->services().documents,
                .functions = functions,
                .runner = runner,
                .lock = RivuRepositoryIntegrationLock()})});
  }

 private:
  std::shared_ptr<Backend> m_backend;

 public:
  PsProcessTable processTable;
  RivuParentWatchedProcess processes;
  std::shared_ptr<CountingCommandRunner> runner;
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation;
  std::shared_ptr<CallableFunctions> functions;
  std::shared_ptr<MemoryInstallIdentityStore> identities =
      std::make_shared<MemoryInstallIdentityStore>();
  std::shared_ptr<RivuHostGatewayImpl> hosts;
  RivuHostLaunchIdentity launch;
};

// The Codex stand-in's scenario of one turn that writes the round's file and reports it ready.
inline void writeReadyWorkerScenario(const std::filesystem::path& path, int round) {
  const Value notify{{"threadId", "th-1"}, {"turn", {{"id", "turn-1"}}}};
  const Value finish{{"id", "$next"},
                     {"method", "item/tool/call"},
                     {"params",
                      {{"threadId", "th-1"},
                       {"turnId", "turn-1"},
                       {"tool", "trevix_finish_work"},
                       {"arguments",
                        {{"state", "ready"},
                         {"summary", "Added the notes."},
                         {"remainingRequirements", Value::array()},
                         {"requiredDeliveryActionIds", Value::array()}}}}}};
  const Value completed{{"threadId", "th-1"},
                        {"turn", {{"id", "turn-1"}, {"status", "completed"}}}};
  const auto answer = [](const char* method, Value result) {
    return Value{{"method", method},
                 {"actions", Value::array({Value{{"result", std::move(result)}}})}};
  };
  const Value scenario{
      {"appServer",
       {{"rules",
         Value::array(
             {answer("initialize", Value{{"userAgent", "stand-in"}}),
              answer("thread/start", Value{{"thread", {{"id", "th-1"}}}}),
              answer("thread/name/set", Value::object()),
              Value{{"method", "turn/start"},
                    {"actions",
                     Value::array(
                         {Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                          Value{{"send", {{"method", "turn/started"}, {"params", notify}}}},
                          Value{{"writeFile", "notes/round-" + std::to_string(round) + ".txt"},
                                {"content", "Round " + std::to_string(round) + ".\n"}},
                          Value{{"send", finish}}, Value{{"awaitReply", true}},
                          Value{{"send",
                                 {{"method", "turn/completed"}, {"params", completed}}}}})}}})}}}};
  std::ofstream(path) << scenario.dump();
}

}  // namespace trevix::bench
