/*
 * Validates a candidate commit in its lane by running a whitespace diff check, package analysis
 * and per-file syntax checks through the platform command runner. run() drives the order: it opens
 * on a clean lane at the candidate revision, reads git's manifest and change lists, works out the
 * affected packages, checks them and then the changed files, and looks at the lane again at the
 * end. One Pass carries the inputs, resolved tools and growing records through those steps.
 * check() is the common path for the commands that yield records: it reuses a sealed success from
 * the cache folder, or runs the command and turns a failure into an exception or a tolerated
 * record. Dependency resolution goes through check() too, but puts the package files it
 * snapshotted back afterwards.
 */
#include "agents/runs/foundation_source_validation.h"

#include "agents/runs/foundation_check_record_authenticator.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/process/rivu_host_toolchain.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

namespace trevix {

namespace fs = std::filesystem;

namespace {

// Applies to one command, git reads included, not to a whole validation: ten minutes each.
constexpr auto kCommandLimit = std::chrono::seconds(600);
// failureOutput puts this between the kept head and the kept tail, so a reader can see that text
// is missing there.
constexpr const char* kAbbreviated = "\n[Report abbreviated.]\n";
// Thrown by run() both when the lane path cannot be resolved and when its opening status or HEAD
// does not fit.
constexpr const char* kNotExactCandidate = "Checks require the exact clean candidate.";

// The size is compared first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// substr clamps to the text's length, so a shorter text simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decides which changed paths lead to package analysis. It matches by suffix, so
// "apps/a/pubspec.yaml" counts as well as one at the lane's root.
bool isPackageInput(std::string_view path) {
  return endsWith(path, ".dart") || endsWith(path, "pubspec.yaml") ||
         endsWith(path, "pubspec.lock");
}

// Follows links; an error, such as a missing path, reads as false.
bool isFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Links followed; the path itself when it cannot be resolved (the command then fails to start).
std::string realPathOr(const std::string& path) {
  std::error_code failed;
  const fs::path real = fs::canonical(path, failed);
  return failed ? path : real.string();
}

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Inside `root` or `root` itself, by path components.
bool isWithin(const fs::path& folder, const fs::path& root) {
  // Purely lexical, so both paths must already be resolved for links to count. With root
  // "/w/lane", "/w/lane2" gives "../lane2" and is outside, though it shares the text prefix; the
  // root itself gives "." and is inside.
  const fs::path relative = folder.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// What the checks read of a candidate's own files (manifests, lock files): no more than this.
constexpr std::uintmax_t kCandidateFileLimit = std::uintmax_t(8) << 20;

// Shared by both size checks of readCandidateFile, before and after the read. The message names
// the file relative to the lane, not by its place on the host.
[[noreturn]] void refuseCandidateFile(const fs::path& file, const fs::path& lane) {
  throw RivuPlatformFoundationException(
      "candidate_source_invalid",
      "The candidate's " + file.lexically_relative(lane).string() +
          " must be a regular file of at most 8 MiB inside the repository.");
}

// A file of the candidate as the checks read it: none when it is not there, else a regular file
// inside the lane (links followed) within the bound. The worker chose what the file is, so a link
// out of the lane, a device or an endless file is refused rather than read.
std::optional<std::string> readCandidateFile(const fs::path& file, const fs::path& lane) {
  std::error_code failed;
  const fs::path real = fs::canonical(file, failed);
  if (failed) return std::nullopt;  // missing, or a link to nothing
  std::uintmax_t size = 0;
  // The order matters: the size is asked only once the resolved path is known to be a regular file
  // inside the lane. The error code is tested after each query, so a failed query is refused too.
  if (!isWithin(real, lane) || !fs::is_regular_file(real, failed) || failed ||
      (size = fs::file_size(real, failed)) > kCandidateFileLimit || failed) {
    refuseCandidateFile(file, lane);
  }
  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the size shows a file that grew since: it is read to the bound at most.
  std::string bytes(static_cast<std::size_t>(std::min(size + 1, kCandidateFileLimit + 1)), '\0');
  // Asking for more than the file holds sets the end and fail states but not bad, so a short read
  // is the normal case. A file of 100 bytes gets a buffer of 101, gcount() says 100, and the
  // resize cuts the spare byte.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A file of exactly 8 MiB when measured gets a buffer one byte larger; if that byte is filled,
  // the file has grown past the bound and is refused.
  if (bytes.size() > kCandidateFileLimit) refuseCandidateFile(file, lane);
  return bytes;
}

// The folder relative to the lane, keeping its leading "/"; empty for the lane itself.
std::string laneRelative(const std::string& folder, const std::string& lane) {
  // The caller passes a folder at or below the lane. "/w/lane/app" in "/w/lane" gives "/app",
  // hence check ids such as "analyze:/app"; the lane itself gives "analyze:".
  return folder.size() > lane.size() ? folder.substr(lane.size()) : std::string();
}

// Gives one spelling per folder, since folders are compared as strings in the package set and
// against the lane. Links are resolved as far as the path exists, and trailing slashes are dropped
// except for the root "/".
std::string normalizedFolder(const fs::path& path) {
  std::error_code failed;
  const fs::path real = fs::weakly_canonical(path, failed);
  std::string out = (failed ? path.lexically_normal() : real).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// One package file as it was before the package tool ran; the bytes are held in memory until they
// are written back.
struct FileSnapshot {
  fs::path path;
  std::string bytes;
  fs::file_time_type modified;
};

// Puts the package tool's rewrites back as they were, with their old modification times.
void restoreSnapshots(const std::vector<FileSnapshot>& snapshots, const fs::path& lockFile,
                      bool hadLock) {
  // The parent folder is created again in case the tool removed it; an error there is ignored and
  // the remaining snapshots are still written.
  for (const FileSnapshot& snapshot : snapshots) {
    std::error_code ignored;
    fs::create_directories(snapshot.path.parent_path(), ignored);
    {
      std::ofstream out(snapshot.path, std::ios::binary | std::ios::trunc);
      out.write(snapshot.bytes.data(), static_cast<std::streamsize>(snapshot.bytes.size()));
      out.flush();
    }
    // Set after the stream's block has closed the file, because a later write would move the time
    // forward again.
    fs::last_write_time(snapshot.path, snapshot.modified, ignored);
  }
  // Without a lock file the tool may create one, which git status would list as an untracked file
  // unless it is ignored, so the lane would no longer look clean.
  if (!hadLock) {
    std::error_code ignored;
    fs::remove(lockFile, ignored);
  }
}

}  // namespace

// Tool paths of one validation, per (folder, tool).
struct FoundationSourceValidation::Validation {
  // Handed to each tool lookup, so that a cancelled validation can also end while it is still
  // searching for a tool.
  std::optional<Future<void>> cancellation;
  // An empty path marks a tool that was looked for and not found; optionalSwiftCompiler stores it
  // that way for swiftc.
  std::map<std::pair<std::string, std::string>, std::string> tools;
};

// Paths relative to a package folder, which resolveDependencies snapshots before running "pub get"
// and writes back afterwards. A file the tool rewrites but that is missing here would keep its new
// content and could fail the closing lane check.
const std::vector<std::string>& FoundationSourceValidation::restoredPackageFiles() {
  static const std::vector<std::string> kFiles{"analysis_options.yaml",
                                               "pubspec.lock",
                                               "macos/Flutter/GeneratedPluginRegistrant.swift",
                                               "ios/Runner/GeneratedPluginRegistrant.h",
                                               "ios/Runner/GeneratedPluginRegistrant.m",
                                               "linux/flutter/generated_plugin_registrant.cc",
                                               "linux/flutter/generated_plugin_registrant.h",
                                               "linux/flutter/generated_plugins.cmake",
                                               "windows/flutter/generated_plugin_registrant.cc",
                                               "windows/flutter/generated_plugin_registrant.h",
                                               "windows/flutter/generated_plugins.cmake"};
  return kFiles;
}

// The toolchain is built from m_services.runner, so the runner must not be null and m_services has
// to be declared before m_toolchain. An empty git path falls back to the builder's default.
FoundationSourceValidation::FoundationSourceValidation(Services services)
    : m_services(std::move(services)),
      m_toolchain(std::make_unique<RivuHostToolchain>(*m_services.runner)) {
  if (m_services.gitExecutable.empty()) {
    m_services.gitExecutable = std::string(RivuGitCommandBuilder::kGitExecutable);
  }
}

// Defined here, where the toolchain's full type is included, because unique_ptr needs the complete
// type to delete it.
FoundationSourceValidation::~FoundationSourceValidation() = default;

// Keeps the end of the text, measured in UTF-16 units rather than bytes.
std::string FoundationSourceValidation::tail(std::string_view text) {
  return text::utf16Suffix(text, kOutputLimit);
}

// Both phrases have to appear: either one alone can belong to another failure. The caller passes
// the record's output, which is already cut to its tail.
bool FoundationSourceValidation::lockfileCannotSatisfyManifest(std::string_view output) {
  return output.find("Unable to satisfy") != std::string_view::npos &&
         output.find("pubspec.lock") != std::string_view::npos;
}

// Short output is returned whole. Longer output becomes a head, the abbreviation mark and the last
// kFailureHeadLimit units, so both the first findings and the closing summary survive.
std::string FoundationSourceValidation::failureOutput(std::string_view id,
                                                      std::string_view output) {
  if (text::utf16Length(output) <= kOutputLimit) return std::string(output);
  std::string head;
  // In a long analyzer report the error lines may sit among many warnings, so the head is built
  // from the lines starting with "error -" alone. If none matches, the head is the start of the
  // whole output, as for other checks.
  if (startsWith(id, "analyze:")) {
    const text::Regex errorLine(R"(^\s*error\s+-)");
    for (const std::string& line : text::split(output, '\n')) {
      if (!errorLine.search(line)) continue;
      if (!head.empty()) head += '\n';
      head += line;
    }
  }
  if (head.empty()) head = std::string(output);
  return text::utf16Prefix(head, kFailureHeadLimit) + kAbbreviated +
         text::utf16Suffix(output, kFailureHeadLimit);
}

// Hashes a JSON array rather than joined text, so that the parts keep their boundaries: arguments
// "a", "bc" and "ab", "c" give different keys. The executable is its resolved path, so a link that
// now points to another tool gives another key.
std::string FoundationSourceValidation::cacheKey(
    std::string_view id, std::string_view realExecutable, const std::vector<std::string>& arguments,
    std::string_view workingDirectory, const std::map<std::string, std::string>& environment) {
  // Just the variables the request sets itself, not those the toolchain adds. The map is ordered,
  // so equal settings are added in the same order.
  Value extra = Value::object();
  for (const auto& [name, value] : environment) extra[name] = value;
  const Value key = Value::array({std::string(id), std::string(realExecutable), Value(arguments),
                                  std::string(workingDirectory), extra});
  return sha256Hex(toJson(key));
}

// Yields nothing for a record that is missing, unsealed, malformed or not a success, and check()
// then runs the command. A bad cache entry therefore costs a run but does not fail the validation.
QCoro::Task<std::optional<Value>> FoundationSourceValidation::cachedRecord(std::string folder,
                                                                           std::string key) const {
  const fs::path file = fs::path(folder) / (key + ".json");
  const std::optional<std::string> bytes = readBytes(file);
  const std::optional<std::string> mac = readBytes(fs::path(file.string() + ".mac"));
  // Both files are needed: a store that stopped after writing the record and before its first seal
  // leaves no usable entry.
  if (!bytes || !mac) co_return std::nullopt;
  // This copy of the pointer keeps the authenticator alive while the coroutine is suspended.
  const std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator =
      m_services.authenticator;
  // A record this host did not seal (or one moved from another check) is run again.
  const bool sealed = co_await authenticator->verify(
      fs::path(folder).filename().string() + "/" + key, *bytes, text::trim(*mac));
  if (!sealed) co_return std::nullopt;
  const std::optional<Value> record = tryParseJson(*bytes);
  if (!record || !record->is_object()) co_return std::nullopt;
  // Exit code 0 is required here even after the seal was accepted, since a seal vouches for the
  // bytes and not for the outcome.
  const auto exit = record->find("exitRivu");
  if (exit == record->end() || integerValue(*exit) != std::optional<std::int64_t>(0)) {
    co_return std::nullopt;
  }
  // The mark goes on a copy; the stored bytes stay as they were sealed.
  Value reused = *record;
  reused["reused"] = true;
  co_return reused;
}

// Writes what cachedRecord reads. The seal covers the exact bytes written and the name "<folder
// name>/<key>", so a record copied under another candidate or check does not verify.
QCoro::Task<void> FoundationSourceValidation::storeRecord(std::string folder, std::string key,
                                                          Value record) const {
  const std::string bytes = toJson(record);
  const std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator =
      m_services.authenticator;
  const std::string mac =
      co_await authenticator->seal(fs::path(folder).filename().string() + "/" + key, bytes);
  // Nothing is written until sealing has succeeded. The record goes first and its seal second, so
  // a stop between the two leaves a pair that does not verify, and the check runs again.
  fs::create_directories(folder);
  const fs::path file = fs::path(folder) / (key + ".json");
  writeFileAtomically(file, bytes, ".writing");
  writeFileAtomically(fs::path(file.string() + ".mac"), mac, ".writing");
}

// Runs one command, or reuses its sealed success, and returns its record. Failures throw unless
// the request tolerates them; a tool that cannot start throws in either case.
QCoro::Task<Value> FoundationSourceValidation::check(CheckRequest request) const {
  request.assertDeliveryAuthority();
  const std::string key = cacheKey(request.id, realPathOr(request.executable), request.arguments,
                                   request.workingDirectory, request.environment);
  // A reused record returns here, before an environment is built or a process started. Requests
  // without a cache directory run each time.
  if (request.cacheDirectory) {
    std::optional<Value> reused = co_await cachedRecord(*request.cacheDirectory, key);
    if (reused) co_return std::move(*reused);
  }

  // The toolchain's environment comes first, so the request's own variables win where both set the
  // same name.
  std::map<std::string, std::string> environment =
      m_toolchain->commandEnvironment(request.executable);
  for (const auto& [name, value] : request.environment) environment[name] = value;
  RivuPlatformCommand command(request.id, request.executable, request.arguments,
                              PlatformCommandSettings()
                                  .withCancellation(request.cancellation)
                                  .withEnvironment(std::move(environment))
                                  .withTimeout(kCommandLimit)
                                  .withWorkingDirectory(request.workingDirectory));
  const std::shared_ptr<RivuPlatformCommandRunner> runner = m_services.runner;
  const RivuPlatformCommandResult result = co_await runner->run(std::move(command));
  // The command may have run for minutes, and the authority may have ended meanwhile. Asserting
  // again here keeps a late result from being recorded or stored.
  request.assertDeliveryAuthority();

  const std::string output = text::trim(result.standardOutput + "\n" + result.standardError);
  // Tested before toleratesFailure is looked at, because a missing tool says nothing about the
  // candidate and must not be reported as its fault.
  if (result.startFailure) {
    throw RivuPlatformFoundationException(
        "host_toolchain_unavailable",
        request.id + " could not launch " + request.executable + ": " + *result.startFailure +
            ". Repair the required tool installation, then retry the saved candidate. This is "
            "not an application source diagnostic.");
  }
  // A time-out or a stop after the start has not succeeded, whatever the exit code says.
  const bool succeeded = result.exitAccepted() && !result.timedOut && !result.stoppedByOwner;
  // A run without an exit code is recorded as -1, which neither cachedRecord nor
  // resolveDependencies takes for success. The output kept is the tail.
  const Value record{{"id", request.id},
                     {"arguments", request.arguments},
                     {"exitRivu", result.exitCode.value_or(-1)},
                     {"startedAtIso8601", result.startedAt.toIso8601()},
                     {"completedAtIso8601", result.completedAt.toIso8601()},
                     {"output", tail(output)}};
  // A tolerated failure goes back to the caller but is not stored, so the next validation runs the
  // command again.
  if (!succeeded && request.toleratesFailure) co_return record;
  if (succeeded) {
    if (request.cacheDirectory) co_await storeRecord(*request.cacheDirectory, key, record);
    co_return record;
  }
  // Built from the full output, not from the record's tail, so that early error lines are still
  // available to failureOutput.
  const std::string message = request.id + " failed: " + failureOutput(request.id, output);
  // The id's prefix selects the kind of error: the diff check, "analyze:" and "syntax:" failures
  // concern the candidate's source, while other ids end as a state error.
  if (request.id == "diff-check" || startsWith(request.id, "analyze:") ||
      startsWith(request.id, "syntax:")) {
    throw RivuPlatformFoundationException("candidate_source_invalid", message);
  }
  throw PlatformStateError(message);
}

// Runs "pub get" in one package between a snapshot and a restore of its files. What stays is the
// tool's other output, such as .dart_tool, which the analysis needs.
QCoro::Task<std::vector<Value>> FoundationSourceValidation::resolveDependencies(
    DependencyRequest request) const {
  const fs::path package(request.packageFolder);
  // Bounds where links may lead: without a lane directory, the package folder itself is the limit.
  const fs::path lane(request.laneDirectory.empty() ? request.packageFolder
                                                    : request.laneDirectory);
  std::vector<FileSnapshot> snapshots;
  for (const std::string& relative : restoredPackageFiles()) {
    const fs::path path = package / relative;
    // A refused file throws here, before the tool has run, so there is nothing to restore yet.
    std::optional<std::string> bytes = readCandidateFile(path, lane);
    std::error_code failed;
    const fs::file_time_type modified = fs::last_write_time(path, failed);
    if (!bytes || failed) continue;
    snapshots.push_back(
        FileSnapshot{.path = path, .bytes = std::move(*bytes), .modified = modified});
  }
  const fs::path lockFile = package / "pubspec.lock";
  // Read before the tool runs, since the tool may create the file and the answer would then be
  // lost.
  const bool hadLock = isFile(lockFile);
  std::vector<std::string> arguments{"pub", "get"};
  // With this option pub fails on a lock file that does not fit the manifest instead of updating
  // it, which is how a stale committed lock file comes to light.
  if (hadLock) arguments.push_back("--enforce-lockfile");

  std::optional<Value> record;
  // Holds an exception until the files are restored, so that success and failure share the one
  // restore step.
  std::exception_ptr failure;
  try {
    // Tolerates failure so that the output comes back for the lock file test below. No cache
    // directory is given: a reused record would not recreate the files the tool leaves in the
    // package, and checkPackages decides by its stamp instead.
    record = co_await check(CheckRequest{.arguments = std::move(arguments),
                                         .assertDeliveryAuthority = request.assertDeliveryAuthority,
                                         .cancellation = request.cancellation,
                                         .workingDirectory = request.packageFolder,
                                         .executable = request.packageTool,
                                         .id = request.id,
                                         .toleratesFailure = true});
    if (integerValue(record->at("exitRivu")) != std::optional<std::int64_t>(0)) {
      const std::string output = record->at("output").get<std::string>();
      // A lock file mismatch is for the candidate to repair and gets the matching error code;
      // other failures are not blamed on its source.
      if (lockfileCannotSatisfyManifest(output)) {
        throw RivuPlatformFoundationException(
            "candidate_source_invalid",
            request.id +
                " failed: The committed pubspec.lock does not match the package dependency "
                "graph. Run flutter pub get in this package and checkpoint the updated lockfile "
                "with the dependency changes before retrying validation.\n" +
                output);
      }
      throw PlatformStateError(request.id + " failed: " + output);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever the tool did, the lane keeps the exact candidate's files.
  restoreSnapshots(snapshots, lockFile, hadLock);
  // Past this line the record is set, because each path that leaves it empty has stored an
  // exception.
  if (failure) std::rethrow_exception(failure);
  co_return std::vector<Value>{std::move(*record)};
}

// For reads that feed the validation rather than form a check: no record, no cache and no
// authority assertion. A failure, a time-out or a stop yields nothing, and the caller decides what
// that means.
QCoro::Task<std::optional<std::string>> FoundationSourceValidation::git(
    std::optional<Future<void>> cancellation, std::string label, std::vector<std::string> arguments,
    std::string folder) const {
  RivuPlatformCommand command(std::move(label), m_services.gitExecutable, std::move(arguments),
                              PlatformCommandSettings()
                                  .withCancellation(std::move(cancellation))
                                  .withEnvironment(RivuGitCommandBuilder::promptFreeEnvironment())
                                  .withTimeout(kCommandLimit)
                                  .withWorkingDirectory(std::move(folder)));
  const std::shared_ptr<RivuPlatformCommandRunner> runner = m_services.runner;
  const RivuPlatformCommandResult result = co_await runner->run(std::move(command));
  if (!result.succeeded() || result.timedOut || result.stoppedByOwner) co_return std::nullopt;
  co_return result.standardOutput;
}

// Looks each tool up once per folder and validation. A failed lookup throws and stores nothing, so
// another call would search again.
QCoro::Task<std::string> FoundationSourceValidation::resolveTool(Validation& validation,
                                                                 std::string tool,
                                                                 std::string folder) const {
  // The folder is part of the key because the toolchain resolves a tool for a given folder, so two
  // packages may get different paths.
  const auto key = std::make_pair(folder, tool);
  if (const auto known = validation.tools.find(key); known != validation.tools.end()) {
    co_return std::string(known->second);  // a copy: QCoro moves from what it returns
  }
  const std::string path = co_await m_toolchain->resolve(validation.cancellation, tool, folder);
  validation.tools[key] = path;
  co_return path;
}

// What one validation pass works with: the inputs, the lane's real path, the cache of this
// candidate's checks and the tools resolved so far.
struct FoundationSourceValidation::Pass {
  // A copy, so the pass does not depend on the caller's object.
  Inputs inputs;
  std::string lane;
  // One folder per candidate and base revision, so records made against another base are not found
  // here.
  std::string checks;
  std::string projectFolder;
  Validation validation;
  // In the order the checks ran; the diff check comes first.
  std::vector<Value> records;

  // Fills in what each check shares. The caller sets the id, executable, arguments and working
  // directory, and a cache directory if the result may be reused.
  CheckRequest request() const {
    return CheckRequest{.assertDeliveryAuthority = inputs.assertDeliveryAuthority,
                        .cancellation = inputs.cancellation};
  }
};

// The candidate's dependency inputs and changes, as git lists them.
struct FoundationSourceValidation::CandidateSource {
  // A hash over the paths and bytes of the listed manifests and lock files, so a change in any one
  // of them changes it.
  std::string fingerprint;
  // Manifest folder -> folder it uses by path.
  std::vector<std::pair<std::string, std::string>> pathDependencies;
  // Changed paths, in diff order.
  std::vector<std::string> changed;
};

QCoro::Task<std::vector<Value>> FoundationSourceValidation::run(Inputs inputs) const {
  // Policy: stop at the first refusal; every check runs on the exact clean candidate, which the
  // lane must still be at the end.
  std::string lane;
  // Later steps compare folders with the lane as text and by path components, so its links must be
  // resolved first.
  try {
    lane = canonicalPath(inputs.laneDirectory).string();
  } catch (const Error&) {
    throw PlatformStateError(kNotExactCandidate);
  }
  // The caller may vouch for the opening look, which saves two git commands; the closing look does
  // not depend on this flag.
  if (!inputs.laneJustVerified) {
    // A failed read counts as not clean. The status also lists untracked files, so a stray file
    // that is not ignored is enough to refuse the lane.
    const auto [status, head] = co_await laneState(inputs.cancellation, lane);
    if (!status || !head || !text::trim(*status).empty() ||
        text::trim(*head) != inputs.candidateRevision) {
      throw PlatformStateError(kNotExactCandidate);
    }
  }
  Pass pass{.inputs = inputs,
            .lane = lane,
            .checks = (fs::path(inputs.cacheFolder) / kChecksFolder /
                       (inputs.candidateRevision + "-" + inputs.baseRevision))
                          .string(),
            .projectFolder = {},
            .validation = Validation{.cancellation = inputs.cancellation, .tools = {}},
            .records = {}};
  // With lane "/w/lane", a root of "apps/x" gives "/w/lane/apps/x"; an empty root or "." gives the
  // lane itself.
  const std::string projectRoot = text::trim(inputs.projectRoot);
  pass.projectFolder = projectRoot.empty() || projectRoot == "."
                           ? lane
                           : normalizedFolder(fs::path(lane) / projectRoot);

  // The cheapest check comes first: it needs no toolchain, and git's --check reports whitespace
  // errors and leftover conflict markers in the candidate's changes.
  CheckRequest diff = pass.request();
  diff.arguments = {"diff", "--check", inputs.baseRevision, inputs.candidateRevision};
  diff.executable = m_services.gitExecutable;
  diff.workingDirectory = lane;
  diff.id = "diff-check";
  diff.cacheDirectory = pass.checks;
  pass.records.push_back(co_await check(std::move(diff)));

  const CandidateSource source = co_await readCandidateSource(pass);
  co_await checkPackages(pass, affectedPackages(pass, source), source.fingerprint);
  co_await checkSyntax(pass, source.changed);

  // Asserted here as well because git's reads since the last check make no assertion of their own.
  inputs.assertDeliveryAuthority();
  // Only git's reads ran in the lane since its opening look (no tool was even looked for), and the
  // build slot keeps every other user of the lane out: that look still holds.
  if (pass.records.size() == 1 && pass.validation.tools.empty()) co_return std::move(pass.records);
  // Needed once a check has followed the diff check or a tool was looked for. Both signs count: a
  // shell check adds a record without a tool lookup, and a missing swiftc leaves a tool entry
  // without a record.
  const auto [status, head] = co_await laneState(inputs.cancellation, lane);
  if (status && head && text::trim(*status).empty() &&
      text::trim(*head) == inputs.candidateRevision) {
    co_return std::move(pass.records);
  }
  throw PlatformStateError(
      "Source validation changed the candidate or left tracked source changes: " +
      tail(text::trim(status.value_or(""))));
}

// Returns the porcelain status and HEAD as git printed them; the callers trim both before
// comparing.
QCoro::Task<std::pair<std::optional<std::string>, std::optional<std::string>>>
FoundationSourceValidation::laneState(std::optional<Future<void>> cancellation,
                                      std::string lane) const {
  std::optional<std::string> status =
      co_await git(cancellation, "validation-status", {"status", "--porcelain"}, lane);
  // Without a status the lane is not known clean: a second command would change nothing.
  if (!status) co_return std::make_pair(std::move(status), std::optional<std::string>());
  std::optional<std::string> head =
      co_await git(cancellation, "validation-head", {"rev-parse", "HEAD"}, lane);
  co_return std::make_pair(std::move(status), std::move(head));
}

QCoro::Task<FoundationSourceValidation::CandidateSource>
FoundationSourceValidation::readCandidateSource(const Pass& pass) const {
  const std::string& lane = pass.lane;
  const Inputs& inputs = pass.inputs;
  // git's "*" also matches across slashes, so nested packages are listed. The -z option separates
  // names with NUL and leaves unusual characters unquoted.
  const std::optional<std::string> manifests =
      co_await git(inputs.cancellation, "validation-manifests",
                   {"ls-files", "-z", "*pubspec.yaml", "*pubspec.lock"}, lane);
  // Treating a failed listing as empty would lose the path dependencies, and packages that use a
  // changed one would go unanalyzed.
  if (!manifests) throw PlatformStateError("Dependency inputs could not be inspected.");
  std::vector<std::string> listed = text::split(*manifests, '\0', text::EmptyParts::drop);
  // Makes the fingerprint independent of the order in which the files are listed.
  std::sort(listed.begin(), listed.end());
  CandidateSource source;
  std::string fingerprintBytes;
  for (const std::string& path : listed) {
    const std::optional<std::string> bytes = readCandidateFile(fs::path(lane) / path, lane);
    // A tracked file that is gone from the lane or links to nothing adds nothing to the
    // fingerprint.
    if (!bytes) continue;
    // The NUL after each part keeps path and content apart, so moving characters from one to the
    // other changes the hash.
    fingerprintBytes += path;
    fingerprintBytes += '\0';
    fingerprintBytes += *bytes;
    fingerprintBytes += '\0';
  }
  source.fingerprint = sha256Hex(fingerprintBytes);
  source.pathDependencies = pathDependenciesOf(listed, lane);
  // Compares the two commits, not the working files, and also names deleted paths, which is why
  // checkSyntax tests that a file exists.
  const std::optional<std::string> diffNames = co_await git(
      inputs.cancellation, "validation-changes",
      {"diff", "--name-only", "-z", inputs.baseRevision, inputs.candidateRevision}, lane);
  if (!diffNames) throw PlatformStateError("The candidate change list is unavailable.");
  source.changed = text::split(*diffNames, '\0', text::EmptyParts::drop);
  co_return source;
}

// Gives (user, used) pairs: "path: ../core" in "/w/lane/app/pubspec.yaml" becomes ("/w/lane/app",
// "/w/lane/core") if that folder exists. affectedPackages follows them from the used folder back
// to its users.
std::vector<std::pair<std::string, std::string>> FoundationSourceValidation::pathDependenciesOf(
    const std::vector<std::string>& manifests, const std::string& lane) {
  std::vector<std::pair<std::string, std::string>> pathDependencies;
  // A line match rather than a YAML parse: it takes whatever follows "path:" up to a comment,
  // under any section. The directory test below sorts out values that are not local folders.
  const text::Regex pathEntry(R"(^\s*path:\s*([^#\n]+))", text::Regex::MultiLine);
  for (const std::string& path : manifests) {
    if (!endsWith(path, "pubspec.yaml")) continue;
    const fs::path manifest = fs::path(lane) / path;
    const std::optional<std::string> manifestText = readCandidateFile(manifest, lane);
    if (!manifestText) continue;
    const std::string folder = normalizedFolder(manifest.parent_path());
    for (const text::Regex::Match& match : pathEntry.allMatches(*manifestText)) {
      std::string value = text::trim(match.groups.at(1).value_or(""));
      value.erase(
          std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == '\''; }),
          value.end());
      if (value.empty()) continue;
      // An absolute value replaces the folder instead of being appended, as the path operator does
      // by definition.
      const fs::path used = fs::path(folder) / value;
      std::error_code ignored;
      // Drops entries that name no folder here, such as the path inside a git dependency's own
      // repository.
      if (!fs::is_directory(used, ignored)) continue;
      pathDependencies.emplace_back(folder, normalizedFolder(used));
    }
  }
  return pathDependencies;
}

// Collects the packages to analyze in three steps: the package nearest to each changed input, the
// project's own package, then the packages that use one already collected. A change in
// "core/lib/a.dart" adds core, and then app if app depends on core by path.
std::vector<std::string> FoundationSourceValidation::affectedPackages(
    const Pass& pass, const CandidateSource& source) {
  // An ordered set: each package once, in the order it was reached.
  std::vector<std::string> packages;
  // Answers whether a folder was already added; the vector beside it keeps the order.
  std::set<std::string> seen;
  const std::string& lane = pass.lane;
  const fs::path lanePath(lane);
  const auto addPackage = [&packages, &seen, &lanePath](const std::string& folder) {
    // A folder linked out of the lane is not the candidate's: its tools never run there.
    if (folder != lanePath.string() && !isWithin(folder, lanePath)) {
      throw RivuPlatformFoundationException(
          "candidate_source_invalid",
          "A package folder of the candidate leads outside the repository: " + folder + ".");
    }
    if (seen.insert(folder).second) packages.push_back(folder);
  };
  bool packageInputChanged = false;
  for (const std::string& path : source.changed) {
    if (!isPackageInput(path)) continue;
    packageInputChanged = true;
    // Climbs from the changed file's folder to the nearest manifest: for "core/lib/src/a.dart" it
    // tries core/lib/src, core/lib and then core. Leaving the lane ends the climb, so a manifest
    // above it is not picked up.
    for (fs::path folder = (lanePath / path).parent_path().lexically_normal();
         isWithin(folder, lanePath); folder = folder.parent_path()) {
      if (isFile(folder / "pubspec.yaml")) {
        addPackage(normalizedFolder(folder));
        break;
      }
      if (normalizedFolder(folder) == lane) break;
    }
  }
  // The project's package is analyzed for any changed package input, even one in a package it does
  // not list by path.
  if (packageInputChanged && isFile(fs::path(pass.projectFolder) / "pubspec.yaml")) {
    addPackage(pass.projectFolder);
  }
  // Repeats until a round adds nothing, because a package added late may have users earlier in the
  // list. It ends with cyclic dependencies too, since a folder already seen is not added again.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [dependent, used] : source.pathDependencies) {
      if (seen.count(used) != 0 && seen.count(dependent) == 0) {
        addPackage(dependent);
        grew = true;
      }
    }
  }
  return packages;
}

// For each package, dependencies are resolved before the analysis, which reads the package
// configuration that "pub get" writes.
QCoro::Task<void> FoundationSourceValidation::checkPackages(Pass& pass,
                                                            std::vector<std::string> packages,
                                                            std::string fingerprint) const {
  const std::string& lane = pass.lane;
  const Inputs& inputs = pass.inputs;
  for (const std::string& package : packages) {
    const std::string relative = laneRelative(package, lane);
    const std::string flutter =
        realPathOr(co_await resolveTool(pass.validation, "flutter", package));
    // Covers the package's own manifest and lock file, the fingerprint of all listed ones and the
    // real flutter path. A changed manifest in a used package or a switched flutter therefore
    // leads to a new resolution.
    const std::string stamp =
        sha256Hex(readCandidateFile(fs::path(package) / "pubspec.yaml", lane).value_or("") +
                  readCandidateFile(fs::path(package) / "pubspec.lock", lane).value_or("") +
                  fingerprint + flutter);
    // Named by a hash of the package's path and kept outside the candidate's checks folder, so an
    // unchanged package can skip resolution for the next candidate as well.
    const fs::path stampFile =
        fs::path(inputs.cacheFolder) / kDependenciesFolder / sha256Hex(package);
    // The stamp alone is not enough: if .dart_tool was removed since, it still matches, but the
    // analyzer would have no package configuration.
    if (readBytes(stampFile) != std::optional<std::string>(stamp) ||
        !isFile(fs::path(package) / ".dart_tool/package_config.json")) {
      std::vector<Value> resolved = co_await resolveDependencies(
          DependencyRequest{.assertDeliveryAuthority = inputs.assertDeliveryAuthority,
                            .cancellation = inputs.cancellation,
                            .packageFolder = package,
                            .packageTool = flutter,
                            .id = "dependencies:" + relative,
                            .laneDirectory = lane});
      for (Value& record : resolved) pass.records.push_back(std::move(record));
      fs::create_directories(stampFile.parent_path());
      // Reached only after the resolution succeeded, so a failed one records no new stamp.
      writeFileAtomically(stampFile, stamp, ".writing");
    }
    CheckRequest analyze = pass.request();
    // Analyzer errors fail the check, while warnings are reported without failing it.
    analyze.arguments = {"analyze", "--no-fatal-warnings"};
    analyze.executable = co_await resolveTool(pass.validation, "dart", package);
    analyze.workingDirectory = package;
    analyze.id = "analyze:" + relative;
    analyze.cacheDirectory = pass.checks;
    pass.records.push_back(co_await check(std::move(analyze)));
  }
}

// Checks each changed file by its extension; files of other kinds are skipped and leave no record.
// The first failing file ends the validation, because check() throws.
QCoro::Task<void> FoundationSourceValidation::checkSyntax(Pass& pass,
                                                          std::vector<std::string> changed) const {
  // py_compile writes bytecode. Sending it to the cache folder keeps __pycache__ folders out of
  // the lane, which must still be clean at the end.
  const std::string pycache = (fs::path(pass.inputs.cacheFolder) / "python").string();
  const fs::path lanePath(pass.lane);
  for (const std::string& path : changed) {
    // Skips deleted files, which the diff lists as changed too.
    if (!isFile(lanePath / path)) continue;
    CheckRequest syntax = pass.request();
    // The worker names the files: as "./<path>" a name like "--require=./x.js" is a file to
    // check, never an option of the checker.
    const std::string file = "./" + path;
    if (endsWith(path, ".js") || endsWith(path, ".mjs") || endsWith(path, ".cjs")) {
      syntax.executable = co_await resolveTool(pass.validation, "node", pass.projectFolder);
      syntax.arguments = {"--check", file};
    } else if (endsWith(path, ".sh")) {
      // bash -n reads the script without executing it; a fixed path is used, so no tool lookup is
      // recorded.
      syntax.executable = "/bin/bash";
      syntax.arguments = {"-n", file};
    } else if (endsWith(path, ".py")) {
      syntax.executable = co_await resolveTool(pass.validation, "python3", pass.projectFolder);
      syntax.arguments = {"-m", "py_compile", file};
    } else if (endsWith(path, ".swift")) {
      const std::optional<std::string> swiftc = co_await optionalSwiftCompiler(pass);
      if (!swiftc) continue;
      syntax.executable = *swiftc;
      // Only parses: the file is checked alone, without its modules or types, so unresolved
      // imports do not count against it.
      syntax.arguments = {"-parse", file};
    } else {
      continue;
    }
    // The file names are relative to the lane, so the checker has to start there.
    syntax.workingDirectory = pass.lane;
    syntax.id = "syntax:" + path;
    syntax.cacheDirectory = pass.checks;
    // Given to each checker alike, though Python is the one that reads it. It is part of the cache
    // key, so another cache folder gives another key.
    syntax.environment = {{"PYTHONPYCACHEPREFIX", pycache}};
    pass.records.push_back(co_await check(std::move(syntax)));
  }
}

// Turns a failed swiftc lookup into nothing, and remembers it so that further Swift files do not
// search again.
QCoro::Task<std::optional<std::string>> FoundationSourceValidation::optionalSwiftCompiler(
    Pass& pass) const {
  // Without a Swift toolchain on this host the check is left out: the worker could not repair a
  // missing compiler.
  const auto known = std::make_pair(pass.projectFolder, std::string("swiftc"));
  // Must come before resolveTool, which would return the stored empty path as if it were a found
  // tool.
  if (const auto found = pass.validation.tools.find(known); found != pass.validation.tools.end()) {
    co_return found->second.empty() ? std::nullopt : std::optional<std::string>(found->second);
  }
  // Just the platform exception is taken for a missing compiler; other exceptions pass through and
  // end the validation.
  try {
    co_return co_await resolveTool(pass.validation, "swiftc", pass.projectFolder);
  } catch (const RivuPlatformFoundationException&) {
    pass.validation.tools[known] = std::string();  // looked for once per validation
  }
  co_return std::nullopt;
}

}  // namespace trevix
