#pragma once

// Checks the exact candidate in the repository's warm validation lane with the project's own
// tools: the diff's whitespace and conflict markers, dependency resolution and static analysis of
// every affected package with a pubspec.yaml, and a syntax check of each changed script or source
// file of a few kinds. Each check gives one result record (a JSON object); a successful record is
// cached per candidate and base, sealed with a MAC under a host key, and reused only when its
// seal holds. Every command, git included, runs through the command runner with a 600 s limit and
// the owner's cancellation, so no hung tool stops the machine's validations.
//
// Lifetime: held by std::shared_ptr; the caller keeps it alive until its tasks finish. It keeps
// no state between validations (tool paths are remembered within one validation only). Runs on
// the engine's event loop.

#include "base/async/future.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

class FoundationCheckRecordAuthenticator;
class RivuHostToolchain;
class RivuPlatformCommandRunner;

class FoundationSourceValidation {
 public:
  static constexpr std::size_t kOutputLimit = 6000;
  static constexpr std::size_t kFailureHeadLimit = 2988;
  static constexpr const char* kChecksFolder = "checks-v6";
  static constexpr const char* kDependenciesFolder = "dependencies-v2";
  // Files the package tool writes that dependency resolution puts back afterwards.
  static const std::vector<std::string>& restoredPackageFiles();

  struct Services {
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator;
    std::string gitExecutable;  // empty: the platform's git
  };

  struct Inputs {
    std::function<void()> assertDeliveryAuthority;
    std::string baseRevision;
    std::string cacheFolder;
    std::optional<Future<void>> cancellation;
    std::string candidateRevision;
    std::string projectRoot;
    std::string laneDirectory;
    // The caller's lane preparation has just listed the lane complete and clean at the
    // candidate, and nothing ran in it since: the opening look is that one.
    bool laneJustVerified = false;
  };

  struct CheckRequest {
    std::vector<std::string> arguments;
    std::function<void()> assertDeliveryAuthority;
    std::optional<Future<void>> cancellation;
    std::string workingDirectory;
    std::string executable;
    std::string id;
    std::optional<std::string> cacheDirectory;
    std::map<std::string, std::string> environment;
    bool toleratesFailure = false;
  };

  struct DependencyRequest {
    std::function<void()> assertDeliveryAuthority;
    std::optional<Future<void>> cancellation;
    std::string packageFolder;
    std::string packageTool;
    std::string id;
    // The candidate's files are read within it; empty: the package folder.
    std::string laneDirectory;
  };

  explicit FoundationSourceValidation(Services services);
  // The runner and the host's record seal, shared with delivery.
  const Services& services() const { return m_services; }
  ~FoundationSourceValidation();

  // The check records in the order the checks ran. Throws RivuPlatformFoundationException
  // "candidate_source_invalid" (the worker must repair the candidate) or
  // "host_toolchain_unavailable" (the Mac must be repaired), else a state error.
  QCoro::Task<std::vector<Value>> run(Inputs inputs) const;
  QCoro::Task<Value> check(CheckRequest request) const;
  QCoro::Task<std::vector<Value>> resolveDependencies(DependencyRequest request) const;

  // The output shortened for a failure message: at most 5999 characters.
  static std::string failureOutput(std::string_view id, std::string_view output);
  // The last 6000 characters.
  static std::string tail(std::string_view text);
  static bool lockfileCannotSatisfyManifest(std::string_view output);
  // The cache key of a command: the SHA-256 of [id, real executable, arguments, folder, extra
  // environment] as compact JSON.
  static std::string cacheKey(std::string_view id, std::string_view realExecutable,
                              const std::vector<std::string>& arguments,
                              std::string_view workingDirectory,
                              const std::map<std::string, std::string>& environment);

 private:
  struct Validation;
  struct Pass;
  struct CandidateSource;

  // The lane's `status --porcelain` and HEAD; no HEAD without a status.
  QCoro::Task<std::pair<std::optional<std::string>, std::optional<std::string>>> laneState(
      std::optional<Future<void>> cancellation, std::string lane) const;
  // The steps of run(), in order; each appends its checks' records to the pass.
  QCoro::Task<CandidateSource> readCandidateSource(const Pass& pass) const;
  static std::vector<std::pair<std::string, std::string>> pathDependenciesOf(
      const std::vector<std::string>& manifests, const std::string& lane);
  static std::vector<std::string> affectedPackages(const Pass& pass, const CandidateSource& source);
  QCoro::Task<void> checkPackages(Pass& pass, std::vector<std::string> packages,
                                  std::string fingerprint) const;
  QCoro::Task<void> checkSyntax(Pass& pass, std::vector<std::string> changed) const;
  QCoro::Task<std::optional<std::string>> optionalSwiftCompiler(Pass& pass) const;

  QCoro::Task<std::optional<Value>> cachedRecord(std::string folder, std::string key) const;
  QCoro::Task<void> storeRecord(std::string folder, std::string key, Value record) const;
  // Standard output of a git command in `folder`; nothing unless it exited with 0.
  QCoro::Task<std::optional<std::string>> git(std::optional<Future<void>> cancellation,
                                              std::string label, std::vector<std::string> arguments,
                                              std::string folder) const;
  QCoro::Task<std::string> resolveTool(Validation& validation, std::string tool,
                                       std::string folder) const;

  Services m_services;
  std::unique_ptr<RivuHostToolchain> m_toolchain;
};

}  // namespace trevix
