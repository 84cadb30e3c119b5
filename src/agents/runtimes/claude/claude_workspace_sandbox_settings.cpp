/*
 * Builds the JSON settings that keep a Claude session from writing to a worktree's Git metadata,
 * and checks whether an installed version is new enough for them. encodedFor resolves the worktree
 * to its real path, asks resolveGitMetadataPaths where the metadata lives, and lists those
 * directories in both the sandbox's write denials and the edit permissions. A path that cannot be
 * resolved or written as a literal pattern throws, so no document with a gap in its deny lists is
 * returned.
 */
#include "agents/runtimes/claude/claude_workspace_sandbox_settings.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/claude/claude_executables.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace trevix {

namespace {

namespace fs = std::filesystem;

bool holdsGlob(std::string_view path) {
  return path.find_first_of("?*[]{}") != std::string_view::npos;
}

// The paths end up inside glob patterns, where a directory named "a[1]" would be read as a pattern
// and its real name left unmatched.
void rejectPatternPath(const std::string& path) {
  if (holdsGlob(path)) {
    throw AgentStateError("Claude Worker isolation cannot safely encode the path " + path + ".");
  }
}

// A file that cannot be opened reads as an empty string, which both callers turn into an error.
std::string readTrimmed(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return text::trim(content.str());
}

std::string resolveDirectory(const std::string& base, const std::string& path) {
  const std::string joined = path.starts_with("/") ? path : base + "/" + path;
  std::error_code error;
  if (!fs::is_directory(joined, error)) {
    throw AgentStateError("Claude Worker isolation could not find Git metadata at " + joined + ".");
  }
  // The canonical form drops symbolic links and ".." parts, so the same directory compares equal
  // in addUnique.
  return fs::canonical(joined).string();
}

void addUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

std::vector<std::string> ClaudeWorkspaceSandboxSettings::resolveGitMetadataPaths(
    const std::string& root) {
  const fs::path dotGit = fs::path(root) / ".git";
  std::error_code error;
  // symlink_status does not follow links, so a .git that is a symbolic link is refused below, just
  // like a missing one.
  const fs::file_status status = fs::symlink_status(dotGit, error);
  if (fs::is_directory(status)) return {fs::canonical(dotGit).string()};
  if (!fs::is_regular_file(status)) {
    throw AgentStateError("Claude Worker isolation requires a Git worktree at " + root + ".");
  }
  static const std::regex pointer(R"(^gitdir:\s*(.+)$)");
  const std::string content = readTrimmed(dotGit);
  // The whole content must match, and "." stops at a newline, so a second line after the path
  // leaves target empty and throws.
  std::smatch match;
  const std::string target =
      std::regex_match(content, match, pointer) ? text::trim(match[1].str()) : std::string();
  if (target.empty() || target.find('\n') != std::string::npos) {
    throw AgentStateError(
        "Claude Worker isolation could not resolve the ticket worktree Git metadata.");
  }
  std::vector<std::string> paths;
  const std::string gitdir = resolveDirectory(root, target);
  paths.push_back(gitdir);
  const fs::path commondir = fs::path(gitdir) / "commondir";
  // A linked worktree's own Git directory points on to the shared repository. With gitdir
  // "/repo/.git/worktrees/a" and the pointer "../..", this adds "/repo/.git"; without the file,
  // only gitdir is returned.
  if (fs::exists(commondir, error)) {
    const std::string common = readTrimmed(commondir);
    if (common.empty()) {
      throw AgentStateError("Claude Worker isolation found an empty Git common-directory pointer.");
    }
    addUnique(paths, resolveDirectory(gitdir, common));
  }
  // The check runs on the resolved paths, because following a link can bring in characters the
  // pointer text did not have.
  for (const auto& path : paths) rejectPatternPath(path);
  return paths;
}

std::string ClaudeWorkspaceSandboxSettings::encodedFor(std::string_view worktreePath) {
  const std::string path = text::trim(worktreePath);
  if (path.empty()) {
    throw AgentStateError("Claude cannot start an isolated Worker without a ticket worktree.");
  }
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    throw AgentStateError("Claude cannot isolate a missing ticket worktree: " + path + ".");
  }
  const std::string root = fs::canonical(path).string();
  rejectPatternPath(root);
  const std::vector<std::string> metadata = resolveGitMetadataPaths(root);
  std::vector<std::string> denyWrite{root + "/.git", root + "/**/.git", root + "/**/.git/**"};
  std::vector<std::string> denyEdit{"Edit(.git)", "Edit(.git/**)", "Edit(**/.git)",
                                    "Edit(**/.git/**)"};
  // For an ordinary repository the metadata is root/.git, already in denyWrite, so addUnique skips
  // it there. A linked worktree adds directories outside root that the patterns above cannot
  // reach.
  for (const auto& directory : metadata) {
    // The leading slash is needed for the edit rules: "/repo/.git" becomes "Edit(//repo/.git)".
    if (!directory.starts_with("/")) {
      throw AgentStateError("Claude Worker isolation expected an absolute Git metadata path.");
    }
    addUnique(denyWrite, directory);
    // A leading "//" is the tool's form for an absolute filesystem path.
    addUnique(denyEdit, "Edit(/" + directory + ")");
    addUnique(denyEdit, "Edit(/" + directory + "/**)");
  }
  // The sandbox switches belong together: Bash commands are allowed automatically because they are
  // sandboxed, so the document also demands the sandbox and turns off unsandboxed commands.
  const Value document{
      {"disableAllHooks", true},
      {"disableBypassPermissionsMode", "disable"},
      {"permissions", Value{{"deny", denyEdit}}},
      {"sandbox", Value{{"enabled", true},
                        {"autoAllowBashIfSandboxed", true},
                        {"failIfUnavailable", true},
                        {"allowUnsandboxedCommands", false},
                        {"filesystem", Value{{"disabled", false}, {"denyWrite", denyWrite}}},
                        {"network", Value{{"strictAllowlist", true}}}}}};
  return toJson(document);
}

bool ClaudeWorkspaceSandboxSettings::versionSupportsWorkspaceWrite(int exitCode,
                                                                   std::string_view output) {
  if (exitCode != 0) return false;
  static const std::regex triple(R"((\d+\.\d+\.\d+))");
  const std::string text(output);
  std::smatch match;
  // The first triple anywhere in the output is used, so text around the number does no harm.
  // kMinimumVersion must stay in a form parsedVersion accepts, as its result is dereferenced
  // directly.
  if (!std::regex_search(text, match, triple)) return false;
  const auto version = ClaudeExecutables::parsedVersion(match[1].str());
  return version && ClaudeExecutables::compareVersions(
                        *version, *ClaudeExecutables::parsedVersion(kMinimumVersion)) >= 0;
}

}  // namespace trevix
