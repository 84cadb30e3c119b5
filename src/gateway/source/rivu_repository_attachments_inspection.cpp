// The inspection of a folder a user picked and the preparation of a linked repository: the
// operations of the attachment registry that run git in the chosen folder.

#include "base/files.h"
#include "base/text.h"
#include "gateway/source/linked_checkout_git_p.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "gateway/source/source_paths_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <QtCore/QUrl>

#include <filesystem>
#include <system_error>

namespace trevix {

namespace fs = std::filesystem;

namespace {

// Empty parts are dropped, so a trailing slash makes no difference: "/work/shop/" gives "shop".
// The file system root has no parts at all and takes the fixed name.
std::string repositoryDirectoryName(const std::string& path) {
  const std::vector<std::string> segments = text::split(path, '/', text::EmptyParts::drop);
  return segments.empty() ? std::string("Repository") : segments.back();
}

// Compares text only, so both paths must already be canonical, as existingFolder() returns them.
// The prefix ends in a slash so that "/work/shop-old" does not count as lying below "/work/shop";
// "/" already ends in one and gets no second. The repository itself yields ".".
std::string relativePath(const std::string& selected, const std::string& repository) {
  if (selected == repository) return ".";
  const std::string prefix = repository == "/" ? repository : repository + "/";
  if (selected.size() > prefix.size() && selected.starts_with(prefix)) {
    return selected.substr(prefix.size());
  }
  throw RivuPlatformFoundationException(
      "project_root_outside_repository",
      "The selected source folder is outside its Git repository.");
}

// "." stands for the folder itself on either side and is never joined in: "apps" and "web" give
// "apps/web", while "." and "web" give just "web".
std::string combineProjectRoots(const std::string& position, const std::string& projectRoot) {
  if (position == ".") return projectRoot;
  if (projectRoot == ".") return position;
  return position + "/" + projectRoot;
}

// Every command is named before it is awaited (GCC 12 destroys temporaries of a co_await
// expression twice).
RivuPlatformCommand gitCommand(std::string label, const std::string& folder,
                               std::vector<std::string> arguments, std::set<int> exitCodes) {
  return linked_git::command(std::move(label), folder, std::move(arguments),
                             {.exitCodes = std::move(exitCodes)});
}

RivuPlatformCommand setupCommand(const std::string& checkout, std::vector<std::string> arguments) {
  return gitCommand("prepare-linked-repository", checkout, std::move(arguments), {0});
}

QCoro::Task<std::string> readDefaultBranch(std::shared_ptr<RivuPlatformCommandRunner> runner,
                                           std::string folder) {
  // With --quiet, git exits 1 when this reference is not a symbolic one, as in a repository that
  // never recorded a default branch for origin. That is an ordinary answer here and leads to the
  // fallback below.
  RivuPlatformCommand remoteQuery =
      gitCommand("inspect-local-repository-default-branch", folder,
                 {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}, {0, 1});
  const RivuPlatformCommandResult remote = co_await linked_git::run(runner, std::move(remoteQuery));
  if (remote.succeeded() && remote.exitCode == 0) {
    const std::string name = text::trim(remote.standardOutput);
    // Cuts the seven characters of "origin/" and keeps later slashes, so "origin/release/2"
    // becomes "release/2".
    if (name.starts_with("origin/")) co_return name.substr(7);
  }
  // Prints the branch name even before its first commit, but nothing on a detached HEAD; an empty
  // answer therefore ends in "main".
  RivuPlatformCommand currentQuery = gitCommand("inspect-local-repository-current-branch", folder,
                                                {"branch", "--show-current"}, {0});
  const RivuPlatformCommandResult current =
      co_await linked_git::run(runner, std::move(currentQuery));
  const std::string name = text::trim(current.standardOutput);
  if (current.succeeded() && !name.empty()) co_return name;
  co_return std::string("main");
}

// Credentials in an address never leave the host: such an address reads as none.
QCoro::Task<std::optional<std::string>> readRemoteUrl(
    std::shared_ptr<RivuPlatformCommandRunner> runner, std::string folder) {
  // A missing origin is not an error for the inspection: the non-zero exits listed here, like a
  // failed run, read as no address.
  RivuPlatformCommand query = gitCommand("inspect-local-repository-origin", folder,
                                         {"remote", "get-url", "origin"}, {0, 2, 128});
  const RivuPlatformCommandResult result = co_await linked_git::run(runner, std::move(query));
  const std::string address = text::trim(result.standardOutput);
  if (!result.succeeded() || result.exitCode != 0 || address.empty() ||
      address.find('\0') != std::string::npos) {
    co_return std::nullopt;
  }
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  // A bare user name counts as user info too, so an ssh URL that starts with "git@" is dropped
  // even without a password. The short form "git@host:team/app.git" has no scheme and is returned
  // as it stands.
  if (url.isValid() && !url.scheme().isEmpty() && !url.userInfo().isEmpty()) {
    co_return std::nullopt;
  }
  co_return address;
}

// Runs one step that must succeed; the exception keeps the steps after it from running. The output
// is trimmed because git ends it with a newline and callers pass it on as an argument of the next
// command.
QCoro::Task<std::string> requireSetupGit(std::shared_ptr<RivuPlatformCommandRunner> runner,
                                         RivuPlatformCommand step) {
  const RivuPlatformCommandResult result =
      co_await linked_git::run(std::move(runner), std::move(step));
  if (!result.succeeded()) {
    throw RivuSourceReadinessException(
        RivuSourceReadinessException::kHostPathUnavailable,
        "The folder could not be prepared for source work: " + result.shownStandardError());
  }
  co_return text::trim(result.standardOutput);
}

}  // namespace

QCoro::Task<RivuLocalRepositoryInspection> RivuRepositoryAttachmentsImpl::inspectCheckout(
    std::string checkoutPath, std::string projectRootPath) {
  std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  const std::string projectRoot = normalizeProjectRoot(projectRootPath);
  const std::optional<std::string> selected =
      source_paths::existingFolder(text::trim(checkoutPath));
  if (!selected) {
    throw RivuPlatformFoundationException("repository_checkout_unavailable",
                                          "The selected source folder is no longer available.");
  }
  std::string canonical;
  try {
    // Whatever resolve() throws is reported under the same code as a vanished folder, so callers
    // have one case to handle. The result is the folder git runs in; the comparison further down
    // still uses `selected`.
    canonical = RivuHostStoragePaths::resolve(*selected).repositoryPath;
  } catch (const std::exception& e) {
    throw RivuPlatformFoundationException(
        "repository_checkout_unavailable",
        std::string("Trevix Rivu could not read that repository folder: ") + e.what());
  }

  // Exit 128 is what git gives outside a work tree, so a plain folder is an answer and not a
  // failure. Git uses the same code for other fatal errors, which prepareLinkedRepository() allows
  // for before it runs init.
  RivuPlatformCommand topQuery =
      gitCommand("inspect-local-repository-root", canonical,
                 {"rev-parse", "--path-format=absolute", "--show-toplevel"}, {0, 128});
  const RivuPlatformCommandResult top = co_await linked_git::run(runner, std::move(topQuery));
  if (!top.succeeded()) {
    throw RivuSourceReadinessException(RivuSourceReadinessException::kHostPathUnavailable,
                                       "The selected folder could not be inspected on this Mac.");
  }
  const bool hasGitRepository = top.exitCode == 0;
  // Without a repository the selected folder acts as its own root, so its position below becomes
  // ".".
  const std::string candidate = hasGitRepository ? text::trim(top.standardOutput) : *selected;
  // Git's answer goes through the same link resolution as the selection; otherwise a linked parent
  // folder could make relativePath() see two unrelated paths.
  const std::optional<std::string> repositoryPath = source_paths::existingFolder(candidate);
  if (!repositoryPath) {
    throw RivuPlatformFoundationException("repository_git_root_unavailable",
                                          "The selected Git repository is no longer available.");
  }
  // Selecting "/work/shop/apps" inside the repository "/work/shop" with project root "web" gives
  // position "apps", combined root "apps/web" and project folder "/work/shop/apps/web".
  const std::string position = relativePath(*selected, *repositoryPath);
  const std::string combined = combineProjectRoots(position, projectRoot);
  std::string projectDirectory = resolveContainedProjectDirectory(*repositoryPath, combined);

  std::string defaultBranch = "main";
  std::optional<std::string> remoteUrl;
  if (hasGitRepository) {
    defaultBranch = co_await readDefaultBranch(runner, *repositoryPath);
    remoteUrl = co_await readRemoteUrl(runner, *repositoryPath);
  }
  co_return RivuLocalRepositoryInspection{
      .selectedPath = *selected,
      .repositoryPath = *repositoryPath,
      .repositoryName = repositoryDirectoryName(*repositoryPath),
      .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(*repositoryPath),
      .projectRootPath = combined,
      .projectDirectory = std::move(projectDirectory),
      .defaultBranch = std::move(defaultBranch),
      .hasGitRepository = hasGitRepository,
      .remoteUrl = std::move(remoteUrl),
  };
}

// Adds only what is missing: a repository if there is none, then an empty first commit if HEAD
// names no commit. A checkout that already has a commit is left as it is, so a call after a
// partial failure picks up where the last one stopped. The user's files are neither staged nor
// changed.
QCoro::Task<void> RivuRepositoryAttachmentsImpl::prepareLinkedRepository(
    RivuLocalRepositoryAttachment attachment) {
  std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  const std::string checkout = attachment.checkoutPath;
  const RivuLocalRepositoryInspection inspection = co_await inspectCheckout(checkout, ".");
  // The recorded path must be the canonical repository root, letter for letter. A subfolder such
  // as "/work/shop/apps" inspects as "/work/shop" and is refused, and so is a path that goes
  // through a link.
  if (inspection.repositoryPath != checkout) {
    throw RivuSourceReadinessException(
        RivuSourceReadinessException::kConfigurationMissing,
        "Select the project folder again so its repository root can be linked correctly.");
  }
  if (!inspection.hasGitRepository) {
    // The inspection also reports no repository when git cannot open existing metadata. A .git
    // entry of any kind therefore stops the preparation here, before init could write into it.
    if (entryKind(fs::path(checkout) / ".git") != EntryKind::Missing) {
      throw RivuSourceReadinessException(
          RivuSourceReadinessException::kHostPathUnavailable,
          "This folder contains unavailable Git metadata. Restore its repository before linking "
          "it.");
    }
    // The branch named here has no commit yet; the symbolic-ref step further down reads it back
    // from HEAD.
    RivuPlatformCommand init =
        setupCommand(checkout, {"init", "--initial-branch=" + attachment.defaultBranch, "."});
    co_await requireSetupGit(runner, std::move(init));
  }
  // On a branch without commits HEAD does not resolve and git exits 128, which leads to the steps
  // below. Exit 0 means there is history and nothing to add.
  RivuPlatformCommand headQuery = gitCommand("inspect-linked-repository-head", checkout,
                                             {"rev-parse", "--verify", "HEAD^{commit}"}, {0, 128});
  const RivuPlatformCommandResult head = co_await linked_git::run(runner, std::move(headQuery));
  if (!head.succeeded()) {
    throw RivuSourceReadinessException(RivuSourceReadinessException::kHostPathUnavailable,
                                       "The linked repository revision could not be read.");
  }
  if (head.exitCode == 0) co_return;

  // Gives the full name, such as "refs/heads/main", even while that branch does not exist, and
  // update-ref needs this form. A detached HEAD makes the step fail and ends the preparation.
  RivuPlatformCommand readBranch = setupCommand(checkout, {"symbolic-ref", "HEAD"});
  const std::string branch = co_await requireSetupGit(runner, std::move(readBranch));
  // Empty input hashed as a tree is a tree without entries; -w stores it so that commit-tree can
  // find it. Index and working files stay untouched, so the user's files remain untracked.
  RivuPlatformCommand writeTree =
      setupCommand(checkout, {"hash-object", "-w", "-t", "tree", "/dev/null"});
  const std::string emptyTree = co_await requireSetupGit(runner, std::move(writeTree));
  // The identity is given for this one command, so the user needs none configured and no
  // configuration is written. commit-tree only stores the commit; no branch points to it until
  // update-ref runs.
  RivuPlatformCommand writeCommit = setupCommand(
      checkout, {"-c", "user.name=" + std::string(RivuGitCommandBuilder::kCommitterName), "-c",
                 "user.email=" + std::string(RivuGitCommandBuilder::kCommitterEmail), "-c",
                 "commit.gpgSign=false", "commit-tree", emptyTree, "-m",
                 "Initialize linked source workspace"});
  const std::string commit = co_await requireSetupGit(runner, std::move(writeCommit));
  // An all-zero old value creates the reference only while it still does not exist.
  RivuPlatformCommand createBranch =
      setupCommand(checkout, {"update-ref", branch, commit, std::string(commit.size(), '0')});
  // The zeros must be as long as an object name: 40 for SHA-1, 64 for SHA-256, hence the length of
  // `commit`. If the branch has appeared in the meantime, this step throws and leaves it
  // unchanged.
  co_await requireSetupGit(runner, std::move(createBranch));
}

}  // namespace trevix
