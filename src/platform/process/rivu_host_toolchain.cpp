/*
 * Resolves a tool name to an executable path by trying places in a fixed order and returning the
 * first candidate that passes isExecutableNow. A name with a slash or a set override variable
 * settles the matter alone, by a path or an exception; otherwise a miss leads on to the next
 * place. The login shell comes last because it has to run a program, while the earlier places need
 * only environment and file checks. commandEnvironment is separate from that search but builds its
 * PATH from the same folder helpers.
 */
#include "platform/process/rivu_host_toolchain.h"

#include "base/text.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

namespace trevix {

namespace {

// The tool name arrives as $1 and is not spliced into the script text, so its characters are not
// read as shell code. The leading newline puts the marker at the start of a line even when a
// profile script left its last line unfinished. An unknown tool gives an empty value, which
// resolve() rejects as not absolute.
constexpr const char* kDiscoveryScript =
    "printf \"\\nTREVIX_TOOL_PATH=%s\\n\" \"$(command -v -- \"$1\")\"";
constexpr const char* kMarker = "TREVIX_TOOL_PATH=";

// A tool outside this table has no override, so resolve() goes straight on to the project folders
// for it.
std::optional<std::string> overrideVariable(const std::string& tool) {
  static constexpr std::pair<const char*, const char*> kOverrides[] = {
      {"node", "TREVIX_NODE"},
      {"npm", "TREVIX_NPM"},
      {"python3", "TREVIX_PYTHON"},
      {"flutter", "TREVIX_FLUTTER"},
      {"dart", "TREVIX_DART"}};
  for (const auto& [name, variable] : kOverrides) {
    if (tool == name) return std::string(variable);
  }
  return std::nullopt;
}

std::optional<std::string> trimmedVariable(const char* name) {
  const std::optional<std::string> value = hostEnvironmentVariable(name);
  // An unset variable and one that is blank after trimming give the same answer, so a blank value
  // pins nothing.
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool isAbsolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

void addOnce(std::vector<std::string>& folders, std::set<std::string>& seen,
             const std::string& folder) {
  // The set decides and the vector keeps the order: a repeated folder stays at its earliest,
  // highest-priority position.
  if (seen.insert(folder).second) folders.push_back(folder);
}

}  // namespace

RivuHostToolchain::RivuHostToolchain(RivuPlatformCommandRunner& runner) : m_runner(runner) {}

bool RivuHostToolchain::isExecutableNow(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Directories usually carry execute bits too, so the file type is tested as well. Mode 0644
  // fails because 0644 & 0111 is 0, while 0744 passes through the owner's bit alone.
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

QCoro::Task<bool> RivuHostToolchain::isExecutable(std::string path) {
  co_return isExecutableNow(path);
}

std::vector<std::string> RivuHostToolchain::pathDirectories() {
  std::vector<std::string> folders;
  const std::optional<std::string> path = hostEnvironmentVariable("PATH");
  if (!path) return folders;
  for (const std::string& entry : text::split(*path, ':')) {
    // Relative entries would depend on the current directory, so "/usr/bin::tools:/opt/x" gives
    // just "/usr/bin" and "/opt/x".
    if (!text::isBlank(entry) && isAbsolute(entry)) folders.push_back(entry);
  }
  return folders;
}

std::vector<std::string> RivuHostToolchain::projectDirectories(std::string_view projectDirectory) {
  // A relative folder is taken from the application's current directory. Dot segments are removed
  // by text alone, so symbolic links stay as they are written.
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(std::string(projectDirectory)))
          .lexically_normal();
  // Normalizing keeps a trailing slash. Left in place, "/work/app/" would have "/work/app" as its
  // first parent and the same folder would be listed twice.
  std::string current = absolute.string();
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  std::vector<std::string> folders;
  while (true) {
    // Added before the ".git" test, so the repository's top folder is itself part of the result.
    folders.push_back(current);
    std::error_code ignored;
    // Existence is enough, so the ".git" file of a linked worktree stops the climb just as a
    // folder does. A check that fails with an error counts as absent and the climb goes on.
    if (std::filesystem::exists(std::filesystem::path(current) / ".git", ignored)) break;
    if (current == "/") break;
    const std::size_t slash = current.rfind('/');
    // "/work/app" leads to "/work", whose only slash is at 0; that case must give "/", because an
    // empty string would never match the root test that ends the loop.
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return folders;
}

RivuPlatformFoundationException RivuHostToolchain::unavailable(std::string_view tool,
                                                               std::string_view projectDirectory) {
  const std::string name(tool);
  return RivuPlatformFoundationException(
      "host_toolchain_unavailable",
      "Trevix Rivu could not find an executable " + name + " for " + std::string(projectDirectory) +
          ". This is a host preparation failure, not an application source error. Reuse or "
          "install the required tool for this project, respecting its version requirements. A "
          "committed bin/" +
          name +
          " wrapper must resolve a durable installation from every worktree, not only this "
          "ticket lane. The host also discovers tools in its cache toolchains/bin directory and "
          "the login shell PATH. Verify the actual command, then retry the saved candidate; "
          "missing tool lookups are not cached.");
}

QCoro::Task<std::string> RivuHostToolchain::resolve(std::optional<Future<void>> cancellation,
                                                    std::string tool,
                                                    std::string projectDirectory) const {
  // Copied out of the object before the coroutine can suspend; the rest uses locals, parameters
  // and static members, so it does not read through this.
  RivuPlatformCommandRunner& runner = m_runner;
  tool = text::trim(tool);

  // 1. A path, relative to the project folder.
  if (tool.find('/') != std::string::npos) {
    const std::filesystem::path reference(tool);
    // "tools/run" with the project folder "/work/app" becomes "/work/app/tools/run". A miss throws
    // at once instead of searching elsewhere for a program of the same name.
    const std::string candidate =
        (reference.is_absolute() ? reference : std::filesystem::path(projectDirectory) / reference)
            .lexically_normal()
            .string();
    if (isExecutableNow(candidate)) co_return candidate;
    throw unavailable(tool, projectDirectory);
  }

  // 2. A pinned override decides alone.
  if (const std::optional<std::string> variable = overrideVariable(tool)) {
    if (const std::optional<std::string> value = trimmedVariable(variable->c_str())) {
      // A relative value fails even when such a file exists. Throwing here keeps a broken pin from
      // being hidden by another installation found further down.
      if (isAbsolute(*value) && isExecutableNow(*value)) co_return *value;
      throw RivuPlatformFoundationException(
          "host_toolchain_unavailable",
          *variable + " explicitly selects an unavailable " + tool + " executable: " + *value +
              ". Restore that configured tool at this path. Changing an inherited environment "
              "override requires relaunching the host; do not silently substitute a different "
              "toolchain.");
    }
  }

  // 3. Project-local tools, nearest folder first.
  for (const std::string& folder : projectDirectories(projectDirectory)) {
    // All candidates of one folder come before its parent's, so ".venv/bin/python3" in the project
    // folder wins over "bin/python3" one level up.
    std::vector<std::string> relative{"bin/" + tool, ".env/bin/" + tool};
    if (tool == "python3") relative.push_back(".venv/bin/python3");
    if (tool == "flutter") relative.push_back(".fvm/flutter_sdk/bin/flutter");
    if (tool == "dart") relative.push_back(".fvm/flutter_sdk/bin/cache/dart-sdk/bin/dart");
    for (const std::string& path : relative) {
      // The root contributes an empty prefix, which gives "/bin/node" and not "//bin/node".
      const std::string candidate = (folder == "/" ? "" : folder) + "/" + path;
      if (isExecutableNow(candidate)) co_return candidate;
    }
  }

  // 4. The Flutter SDK in use.
  if (tool == "flutter" || tool == "dart") {
    if (const std::optional<std::string> root = hostEnvironmentVariable("FLUTTER_ROOT")) {
      const std::string candidate =
          *root + (tool == "flutter" ? "/bin/flutter" : "/bin/cache/dart-sdk/bin/dart");
      // An empty FLUTTER_ROOT would turn the candidate into "/bin/flutter", a path that has
      // nothing to do with an SDK, so it is ruled out here.
      if (!root->empty() && isExecutableNow(candidate)) co_return candidate;
    }
  }

  // 5. Well-known folders, each once.
  std::vector<std::string> folders;
  std::set<std::string> seen;
  // PATH goes in first, so a fixed folder that it already lists keeps the rank the user gave it.
  for (const std::string& folder : pathDirectories()) addOnce(folders, seen, folder);
  addOnce(folders, seen, "/opt/homebrew/bin");
  addOnce(folders, seen, "/usr/local/bin");
  // Without HOME the cache's toolchain folder is left out as well, not just "~/.local/bin".
  if (const std::optional<std::string> home = hostEnvironmentVariable("HOME")) {
    addOnce(folders, seen, *home + "/.local/bin");
    addOnce(folders, seen,
            RivuHostStoragePaths::resolve(projectDirectory).cacheDirectory + "/toolchains/bin");
  }
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + tool;
    if (isExecutableNow(candidate)) co_return candidate;
  }

  // 6. The login shell's PATH.
  const std::optional<std::string> shellVariable = hostEnvironmentVariable("SHELL");
  // The fallback is for an unset SHELL. A blank one trims to an empty string, fails the
  // absolute-path test and skips this step.
  const std::string shell = shellVariable ? text::trim(*shellVariable) : "/bin/zsh";
  if (isAbsolute(shell) && isExecutableNow(shell)) {
    // The flags make an interactive login shell, so the user's startup files can extend PATH
    // before the script runs. The word after the script becomes $0, which makes the tool $1.
    RivuPlatformCommand command("resolve-tool:" + tool, shell,
                                {"-ilc", kDiscoveryScript, "trevix-tool-discovery", tool},
                                PlatformCommandSettings()
                                    .withCancellation(std::move(cancellation))
                                    .withRedactStandardOutput(true)
                                    .withTimeout(kDiscoveryTimeout)
                                    .withWorkingDirectory(projectDirectory));
    const RivuPlatformCommandResult result = co_await runner.run(std::move(command));
    // Tested before the exit status, so that a cancelled search is not reported as a missing tool.
    // A timeout or a failing shell does fall through to the unavailable error.
    if (result.stoppedByOwner) {
      throw PlatformStateError("Tool discovery stopped by its execution owner.");
    }
    // Profile scripts may print anything, even bytes that are not UTF-8: only the marker counts.
    if (result.exitAccepted()) {
      const std::vector<std::string> lines = text::split(result.standardOutput, '\n');
      // Startup files print before the script does, so reading from the end meets the script's own
      // marker line first. A marker whose path fails the check does not stop the loop.
      for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->rfind(kMarker, 0) != 0) continue;
        const std::string found = text::trim(line->substr(std::string_view(kMarker).size()));
        if (isAbsolute(found) && isExecutableNow(found)) co_return found;
      }
    }
  }

  throw unavailable(tool, projectDirectory);
}

std::map<std::string, std::string> RivuHostToolchain::commandEnvironment(
    std::string_view executable) const {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  const std::string path(executable);
  const std::size_t slash = path.rfind('/');
  // The tool's own folder leads, so an npm script that looks up node through PATH meets the one
  // beside it first. "/node" gives "/", and a bare name adds no folder.
  if (slash != std::string::npos) addOnce(folders, seen, slash == 0 ? "/" : path.substr(0, slash));
  for (const std::string& folder : pathDirectories()) addOnce(folders, seen, folder);
  for (const char* folder :
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    addOnce(folders, seen, folder);
  }
  std::string joined;
  for (const std::string& folder : folders) {
    if (!joined.empty()) joined += ':';
    joined += folder;
  }
  return {{"PATH", joined}};
}

}  // namespace trevix
