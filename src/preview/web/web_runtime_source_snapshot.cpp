/*
 * Builds a private source tree for one revision and finds the project folder inside it. prepare()
 * and projectDirectory() both start with resolveLayout(), which checks the revision text and
 * locates the repository. prepare() then has extractRevision() fill a staging folder, renames or
 * syncs that into place, and writes the marker at the end. Nothing is remembered in the object
 * between calls; progress is read back from the folder and its marker, so projectDirectory()
 * depends on an earlier prepare() for the same runtime directory.
 */
#include "preview/web/web_runtime_source_snapshot.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process/rivu_platform_command.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/web/web_runtime_files_p.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace trevix {

namespace {

namespace fs = std::filesystem;

// Accepts a full 40-digit hexadecimal id in either letter case, with blanks around it tolerated;
// "HEAD" or a short id such as "a1b2c3d" already fails on the length. The trimming and lowering
// apply to a local copy, so the caller's text stays as it was.
bool isRevisionText(const std::string& revision) {
  const std::string lowered = text::toLower(text::trim(revision));
  if (lowered.size() != 40) return false;
  for (char character : lowered) {
    if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Resolves links so that two spellings of one folder compare equal as text, which resolveLayout()
// relies on. When canonical() fails, for example on a missing path, the error code form avoids a
// throw and the path is only tidied textually: "/a/b/../c" becomes "/a/c".
std::string snapshotRepositoryCanonical(const std::string& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  return error ? fs::path(path).lexically_normal().string() : resolved.string();
}

}  // namespace

WebRuntimeSourceSnapshot::WebRuntimeSourceSnapshot(const WebRuntimeCommands& commands,
                                                   Clock& clock)
    : m_commands(commands), m_clock(clock) {}

QCoro::Task<WebRuntimeSourceLayout> WebRuntimeSourceSnapshot::resolveLayout(
    RuntimeAdapterContext context, WebRuntimeStopSignal stop) const {
  // Rejects a malformed revision before any git command is run.
  if (!isRevisionText(context.instance.sourceRevision)) {
    throw RuntimeAdapterException("web_source_revision_invalid",
                                  "The web Preview source revision is invalid.");
  }
  const std::string source = snapshotRepositoryCanonical(context.sourceDirectory);
  const RivuPlatformCommandResult topLevel =
      co_await m_commands.git({"-C", source, "rev-parse", "--show-toplevel"}, stop);
  if (!topLevel.exitAccepted()) {
    throw RuntimeAdapterException("web_source_repository_unavailable",
                                  "The web Preview source is not inside a Git worktree.");
  }
  const std::string top = snapshotRepositoryCanonical(text::trim(topLevel.standardOutput));
  // The trailing slash keeps siblings apart: with top "/work/app", the source "/work/app-old" does
  // not match "/work/app/", while "/work/app/sites/web" does and yields "sites/web". A top of "/"
  // already ends in a slash and must not get a second one.
  const std::string prefix = top == "/" ? top : top + "/";
  if (source != top && !source.starts_with(prefix)) {
    throw RuntimeAdapterException("web_source_repository_unsafe",
                                  "The web Preview project escapes its Git worktree.");
  }
  co_return WebRuntimeSourceLayout{
      .projectRelativePath = source == top ? std::string() : source.substr(prefix.size()),
      .repositoryDirectory = top};
}

QCoro::Task<void> WebRuntimeSourceSnapshot::extractRevision(std::string folder,
                                                            std::string repositoryDirectory,
                                                            std::string revision,
                                                            WebRuntimeStopSignal stop) const {
  const RivuPlatformCommandResult result =
      co_await m_commands.archive(repositoryDirectory, revision, folder, std::move(stop));
  if (!result.exitAccepted()) {
    // A time-out is described by failureText(); for other failures the command's own output
    // carries the reason.
    const std::string detail = result.timedOut ? WebRuntimeCommands::failureText(result)
                                               : result.standardOutput + result.standardError;
    throw RuntimeAdapterException(
        "web_source_snapshot_failed",
        "The exact web Preview source could not be materialized: " + detail);
  }
}

QCoro::Task<void> WebRuntimeSourceSnapshot::prepare(RuntimeAdapterContext context,
                                                    WebRuntimeStopSignal stop) const {
  // Runs even when the snapshot is current, so a bad revision or a folder outside a worktree fails
  // before the marker is consulted.
  const WebRuntimeSourceLayout layout = co_await resolveLayout(context, stop);
  const fs::path runtime(context.runtimeDirectory);
  const fs::path source = runtime / kSourceFolder;
  const fs::path marker = runtime / kRevisionMarker;
  const std::string& revision = context.instance.sourceRevision;
  // The marker alone is not enough: the folder it describes must still exist too.
  if (internal::isFolder(source) && entryKind(marker) == EntryKind::File &&
      internal::trimmedContent(marker) == revision) {
    co_return;
  }

  // Policy: whatever happens, the staging folder goes; the previous snapshot stays until the
  // new one replaced it whole.
  const fs::path staging =
      runtime / ("source-staging-" + std::to_string(m_clock.now().microsecondsSinceEpoch()));
  std::exception_ptr failure;
  try {
    fs::create_directories(staging);
    co_await extractRevision(staging.string(), layout.repositoryDirectory, revision, stop);
    if (internal::isFolder(source)) {
      // Comparing by checksum and not copying times leaves files with equal content alone,
      // modification time included. --delete drops files the new revision no longer has, but
      // excluded paths are spared, which is how build outputs and installed dependencies survive.
      const RivuPlatformCommandResult synced = co_await m_commands.rsync(
          {"-a", "--checksum", "--no-times", "--omit-dir-times", "--delete",
           "--exclude=.dart_tool/", "--exclude=build/", "--exclude=node_modules/",
           "--exclude=.flutter-plugins", "--exclude=.flutter-plugins-dependencies",
           staging.string() + "/", source.string() + "/"},
          stop);
      if (!synced.exitAccepted()) {
        throw RuntimeAdapterException("web_source_snapshot_sync_failed",
                                      "The web Preview source snapshot could not be updated: " +
                                          WebRuntimeCommands::failureText(synced));
      }
    } else {
      // The first snapshot needs no merge. Staging lies beside the target in the same runtime
      // folder, so a rename is enough.
      fs::rename(staging, source);
    }
    // Comes last, so the marker names the new revision only after its tree is in place.
    writeFileAtomically(marker, revision + "\n", ".writing");
  } catch (...) {
    failure = std::current_exception();
  }
  // After a successful rename the staging path no longer exists, hence the check.
  if (entryKind(staging) != EntryKind::Missing) removeRecursively(staging);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::string> WebRuntimeSourceSnapshot::projectDirectory(
    RuntimeAdapterContext context, WebRuntimeStopSignal stop) const {
  const WebRuntimeSourceLayout layout = co_await resolveLayout(context, std::move(stop));
  fs::path folder = fs::path(context.runtimeDirectory) / kSourceFolder;
  // Appending an empty path would add a trailing separator.
  if (!layout.projectRelativePath.empty()) folder /= layout.projectRelativePath;
  if (!internal::isFolder(folder)) {
    throw RuntimeAdapterException("web_source_snapshot_unavailable",
                                  "The exact web Preview source snapshot is unavailable.");
  }
  co_return fs::canonical(folder).string();
}

}  // namespace trevix
