/*
 * Finds a project's folder inside a lane checkout and, where the lane lacks it, can fill it from
 * the linked checkout. resolve() first tries the cheap answer, a folder already on disk, then asks
 * git whether the lane's HEAD tracks the project, since missing tracked files must not be papered
 * over by an import. After that the linked files are listed by git, copied into a staging folder
 * beside the destination, and renamed into place or, for a repository root, added one by one.
 * Containment is checked again after the git calls because the lane can change while they run.
 */
#include "gateway/source/rivu_project_source_resolver.h"

#include "base/files.h"
#include "base/text.h"
#include "gateway/source/linked_checkout_git_p.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "gateway/source/source_paths_p.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace trevix {

namespace fs = std::filesystem;

namespace {

using Readiness = RivuSourceReadinessException;

// Follows symbolic links, so a link whose target is gone counts as absent, as does a path that
// cannot be examined.
bool pathExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string canonicalText(const fs::path& path) {
  return canonicalPath(path).string();
}

// Compared without regard to case because the usual Mac file system treats ".GIT" and ".git" as
// the same folder.
bool gitSegment(const std::string& segment) {
  return text::toLower(segment) == ".git";
}

// Refuses instead of repairing: the text must be "." or plain segments joined by single slashes.
// The split keeps empty parts, so "app//web" and "app/" fail on an empty segment, while "/app",
// "app/../x" and "app/.GIT" fail on the other tests.
void checkProjectRoot(const std::string& projectRoot) {
  if (projectRoot == ".") return;
  bool valid = !projectRoot.empty() && projectRoot.front() != '/' &&
               projectRoot.find('\\') == std::string::npos;
  if (valid) {
    for (const std::string& segment : text::split(projectRoot, '/', text::EmptyParts::keep)) {
      if (segment.empty() || segment == "." || segment == ".." || gitSegment(segment) ||
          segment == ".trevix" || segment.find('\0') != std::string::npos) {
        valid = false;
      }
    }
  }
  if (!valid) {
    throw Readiness(Readiness::kConfigurationMissing,
                    "Choose a code folder with a valid project-relative location.");
  }
}

// The path itself may not exist yet, so the check climbs to the nearest existing ancestor and
// resolves that. For lane/app/web with only lane on disk, lane is what gets resolved. Links in the
// existing part are followed, so a link leading out of `root` is refused even when the path looks
// contained as text.
void requireContainedNow(const fs::path& path, const std::string& root) {
  fs::path probe = path;
  while (entryKind(probe) == EntryKind::Missing && probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(probe, error);
  if (error || !source_paths::isWithin(resolved.string(), root)) {
    throw Readiness(Readiness::kManagedCheckoutUnavailable,
                    "The source location escapes its workspace. Choose a contained code folder.");
  }
}

QCoro::Task<RivuPlatformCommandResult> git(std::shared_ptr<RivuPlatformCommandRunner> runner,
                                           RivuPlatformCommand command) {
  co_return co_await linked_git::run(std::move(runner), std::move(command));
}

// Literal pathspecs make git take the project folder as a plain name; otherwise a folder called
// "app[1]" or ":web" would be read as a pattern or as pathspec magic.
RivuPlatformCommand pathspecGit(std::string label, const std::string& folder,
                                std::vector<std::string> arguments) {
  return linked_git::command(std::move(label), folder, std::move(arguments),
                             {.literalPathspecs = true, .optionalLocksOff = false});
}

// mkdtemp fills in the X characters inside `pattern` and creates the folder, so the same string is
// the result. The parent must already exist.
fs::path freshImportFolder(const fs::path& parent) {
  std::string pattern =
      (parent / (std::string(RivuProjectSourceResolver::kImportFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Error("file_create_failed",
                "Could not create an import folder in " + parent.string() + ".");
  }
  return pattern;
}

// Copies the listed files of the linked project folder into `staging`.
void stageLinkedFiles(std::string_view listing, const std::string& projectRoot,
                      const std::string& checkout, const std::string& linkedProject,
                      const fs::path& staging) {
  // During an unresolved merge git lists a path once per index stage. A second copy would fail, as
  // copy_file refuses an existing target.
  std::set<std::string> seen;
  for (const std::string& listed : text::split(listing, '\0', text::EmptyParts::drop)) {
    if (!seen.insert(listed).second) continue;
    // Git lists an untracked nested repository as its folder with a trailing slash.
    std::string rest = listed.ends_with('/') ? listed.substr(0, listed.size() - 1) : listed;
    // Staging holds the content of the project folder, not the folder itself: for "app",
    // "app/src/a.c" becomes "src/a.c". The slash in the prefix keeps "app2/a.c" from matching.
    if (projectRoot != ".") {
      if (!listed.starts_with(projectRoot + "/"))
        throw PlatformStateError("Unexpected source path.");
      rest = rest.substr(projectRoot.size() + 1);
    }
    for (const std::string& segment : text::split(rest, '/', text::EmptyParts::keep)) {
      if (segment.empty() || segment == ".." || gitSegment(segment)) {
        throw PlatformStateError("Unsafe linked source path.");
      }
    }
    const fs::path source = fs::path(checkout) / listed;
    // Checked for each file and not just for the project folder, because a link halfway down the
    // path could lead elsewhere.
    requireContainedNow(source, linkedProject);
    const EntryKind kind = entryKind(source);
    if (kind == EntryKind::Missing) continue;  // deleted on disk, still in the index
    if (kind != EntryKind::File) {
      throw Readiness(Readiness::kManagedCheckoutUnavailable,
                      "The linked source contains a link or nested repository at \"" + listed +
                          "\". Resolve its source location before continuing.");
    }
    const fs::path copy = staging / rest;
    fs::create_directories(copy.parent_path());
    fs::copy_file(source, copy);
  }
}

// Adds the staged files that the lane's top level lacks; never overwrites one.
void addMissingFiles(const fs::path& staging, const fs::path& destination,
                     const std::string& lane) {
  for (fs::recursive_directory_iterator it(staging), end; it != end; ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const fs::path counterpart = destination / fs::relative(it->path(), staging);
    // Whatever already holds the name wins, whether or not it is a file, so work in the lane is
    // kept.
    if (entryKind(counterpart) != EntryKind::Missing) continue;
    requireContainedNow(counterpart, lane);
    fs::create_directories(counterpart.parent_path());
    // Exclusive creation closes the gap between the check above and the write: a file that appears
    // in between makes the import fail and is not replaced.
    if (!createFileExclusively(counterpart, readRegularFile(it->path()))) {
      throw Readiness(Readiness::kManagedCheckoutUnavailable,
                      "The managed checkout changed while its source was imported. Try again.");
    }
  }
}

}  // namespace

RivuProjectSourceResolver::RivuProjectSourceResolver(
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments,
    std::shared_ptr<RivuPlatformCommandRunner> runner)
    : m_attachments(std::move(attachments)), m_runner(std::move(runner)) {}

// The check runs without suspending; the coroutine form delivers its exception to whoever awaits
// the task.
QCoro::Task<void> RivuProjectSourceResolver::requireContained(std::string path, std::string root) {
  requireContainedNow(path, root);
  co_return;
}

QCoro::Task<std::string> RivuProjectSourceResolver::resolve(std::string laneSourceDirectory,
                                                            std::string projectRoot,
                                                            Options options) {
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = m_attachments;
  std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  checkProjectRoot(projectRoot);
  if (!pathExists(laneSourceDirectory)) {
    throw Readiness(Readiness::kManagedCheckoutUnavailable,
                    "The managed checkout is unavailable. Recover the source before continuing.");
  }
  // The caller must pass the path in its canonical spelling. A link anywhere along it makes the
  // two texts differ, and the lane is refused.
  const std::string lane = canonicalText(laneSourceDirectory);
  if (lane != laneSourceDirectory) {
    throw Readiness(Readiness::kManagedCheckoutUnavailable,
                    "The managed checkout points outside its recorded location. Reconnect its "
                    "source before continuing.");
  }
  const fs::path target = projectRoot == "." ? fs::path(lane) : fs::path(lane) / projectRoot;
  requireContainedNow(target, lane);
  // A lane's root exists as soon as the lane does, so for "." its presence does not show that the
  // linked files were imported. An existing "app" is returned at once, while "." with an
  // attachment and a requested import or snapshot goes on to ask git.
  const bool wantsLinkedFiles =
      options.importLinkedSource || options.conversationSnapshotDirectory.has_value();
  if (pathExists(target) && !(projectRoot == "." && options.attachment && wantsLinkedFiles)) {
    co_return canonicalText(target);
  }
  if (!options.attachment) {
    throw Readiness(Readiness::kManagedCheckoutUnavailable,
                    "The managed checkout does not contain \"" + projectRoot +
                        "\". Check the linked code folder and project location before "
                        "continuing.");
  }
  const RivuLocalRepositoryAttachment attachment = *options.attachment;

  // Lists what the lane's HEAD commit holds under the project, whatever is on disk now; any output
  // means that the project is tracked.
  RivuPlatformCommand treeQuery =
      pathspecGit("inspect-managed-project-tree", lane,
                  {"ls-tree", "-r", "--name-only", "HEAD", "--", projectRoot});
  const RivuPlatformCommandResult tree = co_await git(runner, std::move(treeQuery));
  const bool tracked = !text::trim(tree.standardOutput).empty();
  if (pathExists(target) && tree.succeeded() && tracked) co_return canonicalText(target);

  RivuLocalRepositoryAttachment linked = attachment;
  std::string root = projectRoot;
  // Resolved before the tracked-source check below, so a linked folder that is gone or invalid is
  // reported first.
  const std::string linkedProject =
      co_await attachments->resolveProjectDirectory(std::move(linked), std::move(root));
  // Either git could not answer, or HEAD has files here that the disk lacks. Importing over the
  // second case would hide a local deletion or an incomplete checkout.
  if (!tree.succeeded() || tracked) {
    throw Readiness(Readiness::kManagedCheckoutUnavailable,
                    "The linked folder exists at \"" + linkedProject +
                        "\", but its managed checkout has missing tracked source. Retained "
                        "changes must be reconciled before continuing.");
  }
  // HEAD holds no files here, but a commit that touched the path means the branch once had the
  // folder and removed it. An import would silently undo that, so one printed hash refuses and
  // empty output lets it proceed. A snapshot is not subject to this, as it leaves the lane's
  // project folder alone.
  if (!pathExists(target) && options.importLinkedSource && projectRoot != ".") {
    RivuPlatformCommand historyQuery = pathspecGit("inspect-project-source-history", lane,
                                                   {"log", "-1", "--format=%H", "--", projectRoot});
    const RivuPlatformCommandResult history = co_await git(runner, std::move(historyQuery));
    if (!history.succeeded() || !text::trim(history.standardOutput).empty()) {
      throw Readiness(Readiness::kManagedCheckoutUnavailable,
                      "This source branch previously removed the project folder. Review that "
                      "retained change before restoring source from the linked folder.");
    }
  }
  fs::path destination;
  // With both options set, importing into the lane wins and the snapshot directory is not used.
  if (options.importLinkedSource) {
    destination = target;
  } else if (options.conversationSnapshotDirectory) {
    destination = RivuPathSafety::requireAbsolutePath("conversationSnapshotDirectory",
                                                      *options.conversationSnapshotDirectory);
  } else {
    throw Readiness(
        Readiness::kManagedCheckoutUnavailable,
        "The linked folder \"" + linkedProject + "\" is ready to import into a source worktree.");
  }

  // Tracked files plus untracked ones that are not ignored: uncommitted work comes along, ignored
  // build output does not. With -z the names end in NUL and arrive unquoted, which is what the
  // split in stageLinkedFiles relies on.
  RivuPlatformCommand filesQuery = pathspecGit(
      "inspect-linked-project-files", attachment.checkoutPath,
      {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", projectRoot});
  const RivuPlatformCommandResult files = co_await git(runner, std::move(filesQuery));
  if (!files.succeeded()) {
    throw Readiness(Readiness::kHostPathUnavailable,
                    "The linked folder \"" + linkedProject +
                        "\" could not be read on this Mac. Reconnect that folder before "
                        "continuing.");
  }

  // Repeated because the awaits since the first check gave others time to put a link in the way.
  requireContainedNow(target, lane);
  fs::create_directories(destination.parent_path());
  // Placed beside the destination so that the rename normally stays on one file system and the
  // folder appears whole, never half copied.
  const fs::path staging = freshImportFolder(destination.parent_path());
  try {
    stageLinkedFiles(files.standardOutputBytes(), projectRoot, attachment.checkoutPath, linkedProject,
                     staging);
    // Only an import of the repository root adds to an existing destination. Any other destination
    // found here is left as it is, and the staged copy is dropped.
    if (entryKind(destination) != EntryKind::Missing) {
      if (options.importLinkedSource && projectRoot == ".") {
        addMissingFiles(staging, destination, lane);
      }
    } else {
      fs::rename(staging, destination);
    }
  } catch (...) {
    removeRecursively(staging);
    throw;
  }
  // After a rename nothing is left at this name; in the other cases this clears the staged copies.
  removeRecursively(staging);
  co_return canonicalText(destination);
}

}  // namespace trevix
