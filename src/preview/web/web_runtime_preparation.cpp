/*
 * Runs a surface's dependency preparation and remembers a success as a fingerprint file in the
 * run's folder. prepare settles the command and arguments and returns early when the stored
 * fingerprint matches and the fetched dependencies are still there. Otherwise runPreparation
 * starts the child, bounds its time and kept output, and turns a bad exit into an exception that
 * carries the output. resolveWithoutStaleLockfile reads that text to decide whether one more run,
 * without the lock flag, is due. The fingerprint is written last and only after success, so a
 * failed or stopped run does not count as prepared.
 */
#include "preview/web/web_runtime_preparation.h"

#include "base/async/cancellation.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "models/rivu_preview_surface.h"
#include "platform/process/child_process.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/web/web_runtime_files_p.h"
#include "preview/web/web_runtime_process.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace trevix {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockFile = "pubspec.lock";
constexpr const char* kEnforceLockfile = "--enforce-lockfile";

// What a run keeps of one stream: its first bytes; the rest is read and dropped.
struct BoundedStreams {
  std::string output;
  std::string error;

  static void take(std::string& kept, const QByteArray& bytes) {
    // The kept text never grows past the limit, so this subtraction cannot wrap. With 10 bytes of
    // room and 25 arriving, the first 10 are kept; later chunks add nothing.
    const std::size_t room = WebRuntimePreparation::kOutputLimit - kept.size();
    kept.append(bytes.constData(), std::min(room, static_cast<std::size_t>(bytes.size())));
  }
};

// Treats both kinds of slash as separators on every platform: "C:\node\npm.cmd" gives "npm.cmd",
// and a bare "npm" comes back unchanged.
std::string lastPathSegment(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The id becomes part of the fingerprint's file name, so separators, dots and spaces are refused,
// as is an empty id.
bool isSurfaceIdentity(const std::string& id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

RuntimeAdapterException invalidCommand() {
  return RuntimeAdapterException("web_prepare_command_invalid",
                                 "The web Preview preparation executable is invalid.");
}

// The declared command: none when there is nothing to prepare.
std::optional<std::string> preparationCommand(const RivuPreviewSurface& surface) {
  const Value* declared = WebRuntimeLaunchSettings::configurationValue(surface, "prepareExecutable");
  if (declared == nullptr) {
    if (!WebRuntimeLaunchSettings::isAppWeb(surface)) return std::nullopt;
    return std::string(WebRuntimeLaunchSettings::kAppWebTool);
  }
  if (!declared->is_string()) throw invalidCommand();
  const std::string& command = declared->get_ref<const std::string&>();
  // An empty text switches preparation off, even for the toolkit's build, whereas an absent entry
  // takes the default. A text of blanks only is an error.
  if (command.empty()) return std::nullopt;
  if (text::isBlank(command)) throw invalidCommand();
  return text::trim(command);
}

std::vector<std::string> preparationArguments(const RivuPreviewSurface& surface) {
  const Value* declared = WebRuntimeLaunchSettings::configurationValue(surface, "prepareArguments");
  // The default depends on the surface alone, so a toolkit surface that declares its own
  // executable but no arguments still gets these. A declared empty list stays empty.
  if (declared == nullptr) {
    if (!WebRuntimeLaunchSettings::isAppWeb(surface)) return {};
    return {"pub", "get", kEnforceLockfile};
  }
  const auto invalid = [] {
    return RuntimeAdapterException("web_prepare_arguments_invalid",
                                   "The web Preview preparation arguments are invalid.");
  };
  if (!declared->is_array()) throw invalid();
  std::vector<std::string> arguments;
  for (const Value& argument : *declared) {
    if (!argument.is_string()) throw invalid();
    arguments.push_back(argument.get<std::string>());
  }
  return arguments;
}

}  // namespace

WebRuntimePreparation::WebRuntimePreparation(Clock& clock, ProcessTable& processTable)
    : m_clock(clock), m_processTable(processTable) {}

const std::vector<std::string>& WebRuntimePreparation::descriptorFiles() {
  static const std::vector<std::string> kFiles{
      "pubspec.yaml",        "pubspec.lock",   "package.json", "package-lock.json",
      "npm-shrinkwrap.json", "pnpm-lock.yaml", "yarn.lock",    "bun.lock",
      "bun.lockb"};
  return kFiles;
}

std::string WebRuntimePreparation::fingerprintFileName(const std::string& surfaceId) {
  return "web-prepare-" + surfaceId + ".sha256";
}

std::string WebRuntimePreparation::preparationFingerprint(const std::vector<std::string>& arguments,
                                                          const std::string& executable,
                                                          const std::string& workingDirectory) {
  Value descriptors = Value::object();
  for (const std::string& name : descriptorFiles()) {
    const fs::path file = fs::path(workingDirectory) / name;
    // A missing file is left out instead of hashed, so adding or deleting a descriptor changes the
    // fingerprint just as editing one does.
    if (entryKind(file) == EntryKind::Missing) continue;
    descriptors[name] = sha256FileHex(file);
  }
  Value fingerprint = Value::object();
  fingerprint["workingDirectory"] = workingDirectory;
  fingerprint["executable"] = executable;
  fingerprint["arguments"] = arguments;
  fingerprint["descriptors"] = std::move(descriptors);
  return sha256Hex(toJson(fingerprint));
}

// A matching fingerprint only shows that the inputs are the same; this looks for what the tool
// once produced, which may have been deleted since. For a tool it does not know it answers true,
// and the fingerprint alone decides.
bool WebRuntimePreparation::preparedDependenciesRemainAvailable(
    const std::string& executable, const std::string& workingDirectory) {
  const std::string tool = text::toLower(lastPathSegment(executable));
  const fs::path folder(workingDirectory);
  if (tool == "flutter") return internal::isPresent(folder / ".dart_tool" / "package_config.json");
  if (tool == "npm" || tool == "npm.cmd" || tool == "pnpm" || tool == "yarn" || tool == "bun") {
    // Yarn's Plug'n'Play mode creates no "node_modules", so its loader file counts as proof too.
    return internal::isFolder(folder / "node_modules") || internal::isPresent(folder / ".pnp.cjs") ||
           internal::isPresent(folder / ".pnp.js");
  }
  return true;
}

QCoro::Task<void> WebRuntimePreparation::prepare(RuntimeAdapterContext context,
                                                 EnvironmentMap environment,
                                                 std::optional<std::string> executable,
                                                 std::string workingDirectory,
                                                 WebRuntimeStopSignal stop) const {
  const RivuPreviewSurface& surface = context.surface;
  const std::optional<std::string> command = preparationCommand(surface);
  if (!command) co_return;
  std::vector<std::string> arguments = preparationArguments(surface);
  const std::string surfaceId = text::trim(surface.id);
  if (!isSurfaceIdentity(surfaceId)) {
    throw RuntimeAdapterException("web_prepare_surface_invalid",
                                  "The web Preview surface identity is invalid.");
  }
  // The caller's executable, when given, replaces the declared name, and it is also the one that
  // is checked and fingerprinted below.
  WebPreparationCommand run{.executable = executable.value_or(*command),
                            .arguments = {},
                            .workingDirectory = workingDirectory,
                            .environment = std::move(environment)};

  // A project without a lock file gets none left behind by the fetch.
  const fs::path lockFile = fs::path(workingDirectory) / kLockFile;
  // Holds only for the plain fetch, with or without the flag; other declared arguments run as they
  // are. Without a lock file there is nothing to enforce, so the flag is dropped.
  const bool fetchWithoutLock =
      WebRuntimeLaunchSettings::isAppWeb(surface) && lastPathSegment(run.executable) == "flutter" &&
      (arguments == std::vector<std::string>{"pub", "get"} ||
       arguments == std::vector<std::string>{"pub", "get", kEnforceLockfile}) &&
      !internal::isPresent(lockFile);
  if (fetchWithoutLock) arguments = {"pub", "get"};
  run.arguments = arguments;

  // Taken before the run, with the arguments really used. A command that changes one of the
  // descriptor files therefore no longer matches next time and runs again.
  const std::string fingerprint =
      preparationFingerprint(run.arguments, run.executable, workingDirectory);
  const fs::path fingerprintFile =
      fs::path(context.runtimeDirectory) / fingerprintFileName(surfaceId);
  if (internal::trimmedContent(fingerprintFile) == fingerprint &&
      preparedDependenciesRemainAvailable(run.executable, workingDirectory)) {
    co_return;
  }

  // Policy: a stale lock file gets one retry around it; every other failure stands.
  std::exception_ptr failure;
  try {
    co_await runPreparation(run, stop);
  } catch (const RuntimeAdapterException&) {
    // Only stored here, because C++ allows no co_await inside a catch block and the retry has to
    // be awaited.
    failure = std::current_exception();
  } catch (...) {
    // A cancelled run also ends up here, and a lock file it had already created must not stay in
    // the project.
    if (fetchWithoutLock && internal::isPresent(lockFile)) fs::remove(lockFile);
    throw;
  }
  std::exception_ptr finalFailure = failure;
  if (failure) {
    try {
      // False keeps the first failure, true clears it, and an exception from the retry replaces
      // it. The run still holds the enforcing flag, so the fingerprint stored after a successful
      // retry matches the next call, which then skips the failing first attempt.
      if (co_await resolveWithoutStaleLockfile(run, failure, stop)) finalFailure = nullptr;
    } catch (...) {
      finalFailure = std::current_exception();
    }
  }
  // Comes before the rethrow so that it happens on failure too. After a success it also keeps the
  // fingerprint valid, which was taken while no lock file existed.
  if (fetchWithoutLock && internal::isPresent(lockFile)) fs::remove(lockFile);
  if (finalFailure) std::rethrow_exception(finalFailure);
  writeFileAtomically(fingerprintFile, fingerprint + "\n", ".writing");
}

QCoro::Task<void> WebRuntimePreparation::runPreparation(WebPreparationCommand command,
                                                        WebRuntimeStopSignal stop) const {
  Clock& clock = m_clock;
  ProcessTable& table = m_processTable;
  RivuParentWatchedProcess launcher(clock, table);
  const ChildProcessHandle process = co_await launcher.start(
      command.executable, command.arguments,
      ParentWatchedStartOptions{.environment = command.environment,
                                .includeParentEnvironment = false,
                                .workingDirectory = command.workingDirectory});
  const auto streams = std::make_shared<BoundedStreams>();
  ChildProcess* raw = process.get();
  // The handlers share ownership of the buffers, so these stay alive for as long as a connection
  // exists, even if this coroutine has ended.
  QObject::connect(raw, &ChildProcess::standardOutputRead, raw,
                   [streams](const QByteArray& bytes) { streams->take(streams->output, bytes); });
  QObject::connect(raw, &ChildProcess::standardErrorRead, raw,
                   [streams](const QByteArray& bytes) { streams->take(streams->error, bytes); });

  const WebRuntimeProcess::WaitEnd end =
      co_await WebRuntimeProcess::waitForExit(clock, raw, kLimit, stop);
  if (end != WebRuntimeProcess::WaitEnd::Exited) {
    // The child is ended before either exception leaves, so that a timed-out or stopped
    // preparation does not go on writing to the project.
    co_await WebRuntimeProcess::end(clock, table, raw);
    if (end == WebRuntimeProcess::WaitEnd::Stopped) throw Cancelled();
    throw RuntimeAdapterException("web_prepare_timeout",
                                  "The web Preview dependency preparation timed out.");
  }
  // A process can exit while its last output is still unread; without this wait the failure text
  // could lack the very lines the retry looks for.
  co_await WebRuntimeProcess::awaitOutputEnd(clock, raw);
  // A process without an exit code counts as failed, with -1.
  const int exitCode = raw->exitCode().value_or(-1);
  if (exitCode == 0) co_return;
  std::vector<std::string> outputs;
  for (const std::string* stream : {&streams->output, &streams->error}) {
    // The byte limit may cut a character in half, so the text is repaired before it goes into a
    // message.
    const std::string trimmed = text::trim(text::sanitizeUtf8(*stream));
    if (!trimmed.empty()) outputs.push_back(trimmed);
  }
  if (outputs.empty()) {
    throw RuntimeAdapterException(kFailed,
                                  "The web Preview dependency preparation failed with code " +
                                      std::to_string(exitCode) + ".");
  }
  const std::string joined = outputs.size() == 1 ? outputs[0] : outputs[0] + "\n" + outputs[1];
  throw RuntimeAdapterException(kFailed,
                                "The web Preview dependency preparation failed: " + joined);
}

QCoro::Task<bool> WebRuntimePreparation::resolveWithoutStaleLockfile(WebPreparationCommand command,
                                                                     std::exception_ptr failure,
                                                                     WebRuntimeStopSignal stop) const {
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeAdapterException& error) {
    // A timeout has another code and is not retried; only a run that ended with a bad exit is.
    if (error.code() != kFailed) co_return false;
    message = error.message();
  } catch (...) {
    co_return false;
  }
  const auto enforced =
      std::find(command.arguments.begin(), command.arguments.end(), kEnforceLockfile);
  // All three signs are needed: the flag was passed, and the output has both the solver's
  // complaint and the lock file's name. Any other failure stands as it is.
  if (enforced == command.arguments.end() || message.find("Unable to satisfy") == std::string::npos ||
      message.find(kLockFile) == std::string::npos) {
    co_return false;
  }

  // Resolved afresh while the project's lock file stays exactly as it was.
  const fs::path lockFile = fs::path(command.workingDirectory) / kLockFile;
  std::optional<std::string> savedBytes;
  fs::file_time_type savedTime{};
  // Without a regular lock file nothing is saved, and nothing is put back after the retry.
  if (entryKind(lockFile) == EntryKind::File) {
    savedBytes = readRegularFile(lockFile);
    savedTime = fs::last_write_time(lockFile);
  }
  // The command is this call's own copy, so removing the flag leaves the caller's arguments as
  // they were.
  command.arguments.erase(
      std::remove(command.arguments.begin(), command.arguments.end(), kEnforceLockfile),
      command.arguments.end());
  std::exception_ptr retryFailure;
  try {
    co_await runPreparation(command, stop);
  } catch (...) {
    // Held back until the lock file has been restored, which has to happen whether the retry
    // succeeds or fails.
    retryFailure = std::current_exception();
  }
  if (savedBytes) {
    std::ofstream out(lockFile, std::ios::binary | std::ios::trunc);
    out.write(savedBytes->data(), static_cast<std::streamsize>(savedBytes->size()));
    out.flush();
    out.close();
    // The old time goes back as well, after the stream is closed, since a later write would set it
    // anew; tools that compare times then see no change.
    fs::last_write_time(lockFile, savedTime);
  }
  if (retryFailure) std::rethrow_exception(retryFailure);
  co_return true;
}

}  // namespace trevix
