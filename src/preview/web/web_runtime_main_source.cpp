/*
 * Moves a checkout's build folders behind links, and saves and restores the tracked files that the
 * tools rewrite. prepare compares the revision first, finds git's exclude file, then lets relocate
 * treat the top level and, when it is another folder, the surface root; for "flutterWeb" it ends
 * by dropping a build id that no longer fits. generatedInputs and restoreGeneratedInputs form a
 * separate pair: the second writes back the map the first returned, so the map must be taken
 * before the tools run. What one call leaves for the next lies on disk, as links, cache folders
 * and exclude lines.
 */
#include "preview/web/web_runtime_main_source.h"

#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/process/rivu_platform_command.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/web/web_runtime_files_p.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace trevix {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRelocatedNames[] = {".dart_tool", "build", "node_modules"};

// The slash added to the folder keeps neighbours apart: "/a/bc" is not below "/a/b", while "/a/b"
// itself and "/a/b/c" are.
bool startsWithFolder(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

// Expects a pair for which startsWithFolder holds. "/repo/apps/web" below "/repo" loses 5 + 1
// characters and leaves "apps/web"; the folder itself gives an empty text, which relocate takes as
// the top level.
std::string belowFolder(const std::string& path, const std::string& folder) {
  if (path == folder) return {};
  return path.substr(folder == "/" ? 1 : folder.size() + 1);
}

bool isHexIdentifier(const std::string& text) {
  if (text.empty()) return false;
  for (char character : text) {
    const bool hex = (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
                     (character >= 'A' && character <= 'F');
    if (!hex) return false;
  }
  return true;
}

void writeBytesFlushed(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may fail only when they are written out, so the flush has to come before the
  // check, which also catches a file that could not be opened.
  out.flush();
  if (!out) {
    throw Error("file_write_failed", "Trevix Rivu could not write " + path.string() + ".");
  }
}

// Compares whole lines, so "/apps/build" does not count as the line "/build".
bool hasLine(const std::string& content, const std::string& line) {
  for (const std::string& existing : text::split(content, '\n')) {
    if (existing == line) return true;
  }
  return false;
}

}  // namespace

WebRuntimeMainSource::WebRuntimeMainSource(const WebRuntimeCommands& commands)
    : m_commands(commands) {}

const std::vector<std::string>& WebRuntimeMainSource::generatedInputCandidates() {
  static const std::vector<std::string> kCandidates{
      "analysis_options.yaml",
      "pubspec.lock",
      "macos/Flutter/GeneratedPluginRegistrant.swift",
      "linux/flutter/generated_plugin_registrant.cc",
      "linux/flutter/generated_plugin_registrant.h",
      "linux/flutter/generated_plugins.cmake",
      "windows/flutter/generated_plugin_registrant.cc",
      "windows/flutter/generated_plugin_registrant.h",
      "windows/flutter/generated_plugins.cmake"};
  return kCandidates;
}

std::string WebRuntimeMainSource::exclusionPattern(const std::string& relativeRoot,
                                                   const std::string& name) {
  const std::string raw = "/" + (relativeRoot.empty() ? "" : relativeRoot + "/") + name;
  std::string escaped;
  for (char character : raw) {
    if (character == '\\' || character == '[' || character == ']' || character == '*' ||
        character == '?' || character == '!' || character == ' ') {
      escaped += '\\';
    }
    escaped += character;
  }
  return escaped;
}

QCoro::Task<void> WebRuntimeMainSource::prepare(RuntimeAdapterContext context,
                                                WebRuntimeStopSignal stop) const {
  const std::string source = fs::canonical(context.sourceDirectory).string();
  const RivuPlatformCommandResult head =
      co_await m_commands.git({"-C", source, "rev-parse", "HEAD", "--show-toplevel"}, stop);
  // One call answers both questions, a line each: the commit, then the top level. Any other number
  // of lines is refused along with a wrong commit.
  const std::vector<std::string> lines = text::split(text::trim(head.standardOutput), '\n');
  if (!head.exitAccepted() || lines.size() != 2 || lines[0] != context.instance.sourceRevision) {
    throw RuntimeAdapterException("main_preview_revision_mismatch",
                                  "Preview requires the verified integrated main checkout.");
  }
  const std::string top = fs::canonical(lines[1]).string();
  const RivuPlatformCommandResult excludePath =
      co_await m_commands.git({"-C", top, "rev-parse", "--git-path", "info/exclude"}, stop);
  if (!excludePath.exitAccepted()) {
    throw PreviewStateError("The main checkout cache exclusions are unavailable.");
  }
  // Git may answer with a path relative to the top level or with an absolute one; joining leaves
  // an absolute path as it is, so both forms work.
  const fs::path excludeFile =
      (fs::path(top) / text::trim(excludePath.standardOutput)).lexically_normal();

  // Resolving links and ".." first makes the check below judge the real location, so a link inside
  // the project that leads out of it is refused.
  const std::string root =
      fs::canonical(fs::path(source) / context.surface.rootPath.value_or(".")).string();
  if (!startsWithFolder(root, source)) {
    throw RuntimeAdapterException("web_root_path_unsafe",
                                  "The Preview root must remain inside the main project.");
  }
  co_await relocate(top, top, "", context.runtimeDirectory, excludeFile.string(), stop);
  if (root != top) {
    const std::string relativeRoot =
        startsWithFolder(root, top) ? belowFolder(root, top) : fs::path(root).relative_path().string();
    co_await relocate(top, root, relativeRoot, context.runtimeDirectory, excludeFile.string(), stop);
  }
  if (context.surface.adapterKey == "flutterWeb") prepareRelocatedAppOutputs(root);
}

// Both git checks come before the first change on disk, and a name that fails one is skipped
// without an error. A missing folder goes through too, so that its link stands before a tool first
// writes there.
QCoro::Task<void> WebRuntimeMainSource::relocate(std::string topLevel, std::string folder,
                                                 std::string relativeRoot,
                                                 std::string runtimeDirectory,
                                                 std::string excludeFile,
                                                 WebRuntimeStopSignal stop) const {
  const fs::path cacheFolder = fs::path(runtimeDirectory) / "build-cache" /
                               (relativeRoot.empty() ? "repository" : "projects/" + relativeRoot);
  for (const char* name : kRelocatedNames) {
    const fs::path entry = fs::path(folder) / name;
    const EntryKind kind = entryKind(entry);
    // A link is a folder relocated before; a plain file is no build folder.
    if (kind == EntryKind::Link || kind == EntryKind::File || kind == EntryKind::Other) continue;
    const RivuPlatformCommandResult tracked =
        co_await m_commands.git({"-C", topLevel, "ls-files", "--", entry.string()}, stop);
    // Output here means that git tracks files in the folder; moving them away would show up as
    // deletions in the checkout.
    if (!tracked.exitAccepted() || !tracked.standardOutput.empty()) continue;
    // The trailing slash marks the path as a folder even when it does not exist yet, so ignore
    // rules such as "build/" apply to it.
    const RivuPlatformCommandResult ignored = co_await m_commands.git(
        {"-C", topLevel, "check-ignore", "--quiet", entry.string() + "/"}, stop);
    if (!ignored.exitAccepted()) continue;

    const fs::path cache = cacheFolder / name;
    fs::create_directories(cache.parent_path());
    const bool cacheExists = entryKind(cache) != EntryKind::Missing;
    if (kind == EntryKind::Folder) {
      // Both present: the checkout's folder stays, unlinked, rather than lose either.
      if (cacheExists) continue;
      fs::rename(entry, cache);
    } else if (!cacheExists) {
      const fs::path olderSnapshot = fs::path(runtimeDirectory) / "source" /
                                     (relativeRoot.empty() ? fs::path(name)
                                                           : fs::path(relativeRoot) / name);
      // With neither a folder nor a cache, output left in the run's "source" folder is reused
      // before an empty cache is made.
      if (internal::isFolder(olderSnapshot)) {
        fs::rename(olderSnapshot, cache);
      } else {
        fs::create_directories(cache);
      }
    }

    const std::string pattern = exclusionPattern(relativeRoot, name);
    const std::string content = internal::contentIfPresent(excludeFile).value_or("");
    if (!hasLine(content, pattern)) {
      fs::create_directories(fs::path(excludeFile).parent_path());
      std::ofstream out(excludeFile, std::ios::binary | std::ios::app);
      // The leading line break guards against a file whose last line is not ended: "tmp" and
      // "/build" would otherwise merge into "tmp/build".
      out << '\n' << pattern << '\n';
      out.flush();
      if (!out) {
        throw Error("file_write_failed", "Trevix Rivu could not write " + excludeFile + ".");
      }
    }
    // The link comes last, when its target exists and git already ignores its name. If a run ends
    // between the move and this step, the next one finds the entry missing and the cache present,
    // and only adds the link.
    fs::create_directory_symlink(cache, entry);
  }
}

void WebRuntimeMainSource::prepareRelocatedAppOutputs(const std::string& root) {
  const fs::path web = fs::path(root) / "build" / "web";
  const fs::path buildId = web / ".last_build_id";
  const std::optional<std::string> idText = internal::contentIfPresent(buildId);
  if (!idText) return;
  const std::string id = text::trim(*idText);
  // The id becomes a folder name in the path below, so only hex digits pass; separators and ".."
  // cannot get in.
  if (!isHexIdentifier(id)) return;
  const std::optional<std::string> outputs =
      internal::contentIfPresent(fs::path(root) / ".dart_tool" / "flutter_build" / id / "outputs.json");
  if (!outputs) return;
  const std::optional<Value> list = tryParseJson(*outputs);
  if (!list || !list->is_array()) return;
  std::error_code error;
  const fs::path resolved = fs::canonical(web, error);
  // Equal paths mean that no link lies on the way, so the recorded output paths still name the
  // real place and the build stays.
  if (error || resolved == web.lexically_normal()) return;
  const std::string recordedPrefix = web.lexically_normal().string() + "/";
  for (const Value& entry : *list) {
    if (entry.is_string() && entry.get<std::string>().starts_with(recordedPrefix)) {
      // One output recorded under the link's path is enough. Only the id file goes; the other
      // build files stay where they are.
      fs::remove(buildId);
      return;
    }
  }
}

QCoro::Task<WebGeneratedInputs> WebRuntimeMainSource::generatedInputs(
    RuntimeAdapterContext context, WebRuntimeStopSignal stop) const {
  const fs::path root =
      (fs::path(context.sourceDirectory) / context.surface.rootPath.value_or(".")).lexically_normal();
  WebGeneratedInputs inputs;
  for (const std::string& candidate : generatedInputCandidates()) {
    const RivuPlatformCommandResult tracked = co_await m_commands.git(
        {"-C", root.string(), "ls-files", "--error-unmatch", "--", candidate}, stop);
    // With "--error-unmatch" git fails for a path it does not track, so untracked candidates are
    // never saved and thus never restored.
    if (!tracked.exitAccepted()) continue;
    const fs::path file = root / candidate;
    if (const std::optional<std::string> bytes = internal::contentIfPresent(file)) {
      inputs.emplace(file.string(), *bytes);
    }
  }
  co_return inputs;
}

void WebRuntimeMainSource::restoreGeneratedInputs(const WebGeneratedInputs& inputs) {
  for (const auto& [path, bytes] : inputs) {
    // A file that has gone missing compares unequal and is written again, together with its
    // folder. Skipping equal files leaves their modification times alone.
    if (internal::contentIfPresent(path) == bytes) continue;
    fs::create_directories(fs::path(path).parent_path());
    writeBytesFlushed(path, bytes);
  }
}

}  // namespace trevix
