/*
 * Reads one file as committed on the default branch and works out where that branch is published.
 * A read gathers the commits that stand for the default branch in up to three places, drops those
 * already contained in another, and compares the file at each remaining tip. One answer comes back
 * only if the tips agree; a difference raises an exception instead of picking a side. Git runs as
 * awaited commands built by the command builder, and fetches come before the references they
 * update are resolved. The object itself keeps only a reference to its context, so calls share no
 * results.
 */
#include "platform/git/default_branch_files.h"

#include "base/text.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;

// "100644 blob <id>\t" or "100755 blob <id>\t" at the start: a regular file, plain or executable.
bool listsRegularFile(std::string_view listing) {
  // Both prefixes are 12 characters long, so cutting plain.size() characters below is right for
  // either mode. A prefix of another length would need its own cut.
  constexpr std::string_view plain = "100644 blob ";
  constexpr std::string_view executable = "100755 blob ";
  if (!listing.starts_with(plain) && !listing.starts_with(executable)) return false;
  const std::string_view rest = listing.substr(plain.size());
  const std::size_t tab = rest.find('\t');
  // A missing tab or an empty id is refused. Symbolic links, submodules and directories have
  // already failed the prefix test.
  if (tab == std::string_view::npos || tab == 0) return false;
  return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(tab),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Git reads a locator without "://" as a local path unless it has the "host:path" form with no
// slash before the colon; such a path would also resolve against the wrong folder once the
// object store pushes to it.
bool isLocalLocator(const std::string& locator) {
  if (locator.starts_with("/") || locator.starts_with("file:")) return true;
  if (locator.find("://") != std::string::npos) return false;
  // For example, "git@host:team/repo.git" has its colon before the first slash and counts as
  // remote, while "./a:b" has the slash first and counts as local. A locator with no colon, such
  // as "../repo", is local too.
  const std::size_t colon = locator.find(':');
  if (colon == std::string::npos) return true;
  const std::size_t slash = locator.find('/');
  return slash != std::string::npos && slash < colon;
}

// The URL a push goes to, from "key\nvalue" entries each ended by NUL: the last push URL, else the
// last URL, as Git's own single-key reads of either return.
std::optional<std::string> configuredPublicationUrl(std::string_view entries) {
  std::optional<std::string> pushUrl;
  std::optional<std::string> url;
  while (!entries.empty()) {
    // find returns npos when the last entry lacks its NUL; capping it at the size still reads that
    // entry and lets the loop end.
    const std::size_t end = std::min(entries.find('\0'), entries.size());
    const std::string_view entry = entries.substr(0, end);
    entries.remove_prefix(std::min(end + 1, entries.size()));
    // A key without a value ("pushurl" alone) reads as empty, which no locator passes.
    const std::size_t newline = std::min(entry.find('\n'), entry.size());
    const std::string_view key = entry.substr(0, newline);
    std::string value(entry.substr(std::min(newline + 1, entry.size())));
    (key.ends_with(".pushurl") ? pushUrl : url) = std::move(value);
  }
  // Presence decides, not content: a push URL that is set but empty still wins over a usable URL.
  return pushUrl ? pushUrl : url;
}

void addOnce(std::vector<std::string>& revisions, std::string revision) {
  if (std::find(revisions.begin(), revisions.end(), revision) == revisions.end()) {
    revisions.push_back(std::move(revision));
  }
}

}  // namespace

// Passing this check does not mean exit code zero: callers go on to test exitCode for answers such
// as "not contained" or "no default branch".
void DefaultBranchFiles::requireDefaultFileCommand(const RivuPlatformCommandResult& result) {
  if (result.succeeded()) return;
  throw RivuPlatformFoundationException(std::string(failure::kDefaultConfigurationUnavailable),
                                        GitLaneContext::commandFailureMessage(result));
}

QCoro::Task<std::string> DefaultBranchFiles::resolveDefaultFileRevision(
    Descriptor descriptor, std::string reference) const {
  RivuPlatformCommand command = Builder::resolveRevision(descriptor, reference);
  const RivuPlatformCommandResult result = co_await m_context.runner().run(std::move(command));
  requireDefaultFileCommand(result);
  co_return lane_steps::objectIdOutput("defaultConfigurationRevision", result);
}

// The listing runs first so that absence, which gives an empty listing and no value, stays
// distinct from a failed command, which throws. An empty committed file yields an empty string,
// not nullopt.
QCoro::Task<std::optional<std::string>> DefaultBranchFiles::readCommittedDefaultFile(
    Descriptor descriptor, std::string path, std::string revision) const {
  RivuPlatformCommand inspect = Builder::inspectRevisionPath(descriptor, path, revision);
  const RivuPlatformCommandResult listing = co_await m_context.runner().run(std::move(inspect));
  requireDefaultFileCommand(listing);
  if (listing.standardOutput.empty()) co_return std::nullopt;
  if (!listsRegularFile(listing.standardOutput)) {
    throw RivuPlatformFoundationException(std::string(failure::kDefaultConfigurationNotFile),
                                          path + " must be a committed regular file.");
  }
  RivuPlatformCommand read = Builder::readRevisionFile(descriptor, path, revision);
  const RivuPlatformCommandResult content = co_await m_context.runner().run(std::move(read));
  requireDefaultFileCommand(content);
  co_return content.standardOutput;
}

QCoro::Task<std::optional<std::string>> DefaultBranchFiles::publicationRemote(
    Descriptor descriptor) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // In this mode the result is a remote's name rather than a URL, so callers must accept either
  // form.
  if (!descriptor.usesLocalDefaultBranch()) co_return descriptor.remoteName();

  RivuPlatformCommand read = Builder::readAttachedPublicationRemote(descriptor);
  const RivuPlatformCommandResult result = co_await m_context.runner().run(std::move(read));
  if (!result.succeeded()) {
    throw RivuPlatformFoundationException(std::string(failure::kPublicationRemoteUnavailable),
                                          "The attached repository origin could not be inspected.");
  }
  const std::optional<std::string> configured = configuredPublicationUrl(result.standardOutput);
  // A checkout without a configured origin is a normal answer, not a failure; candidateRevisions
  // then goes on without a published copy.
  if (result.exitCode == 1 || !configured) co_return std::nullopt;
  std::string locator = RivuPathSafety::requireRemoteLocator(text::trim(*configured));
  if (isLocalLocator(locator)) {
    throw RivuPlatformFoundationException(
        std::string(failure::kPublicationRemoteIsLocal),
        "Publishing requires a Git server origin, not another checkout.");
  }
  co_return locator;
}

QCoro::Task<std::optional<std::string>> DefaultBranchFiles::readDefaultBranchFile(
    Descriptor descriptor, std::string path) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  path = RivuPathSafety::requireRepositoryRelativePath("defaultBranchFile", path);

  const std::vector<std::string> revisions = co_await candidateRevisions(descriptor);
  const std::vector<std::string> tips = co_await tipsOf(descriptor, revisions);
  // The outer optional tells whether a tip has been read, the inner one whether that tip has the
  // file. If the first tip lacks the file and the second has it, the inner values differ and the
  // read is refused, so absence counts as an answer to agree on.
  std::optional<std::optional<std::string>> agreed;
  for (const std::string& tip : tips) {
    std::optional<std::string> content = co_await readCommittedDefaultFile(descriptor, path, tip);
    if (agreed && *agreed != content) {
      throw RivuPlatformFoundationException(
          std::string(failure::kDefaultConfigurationDiverged),
          "Committed default branches disagree on " + path +
              ". Reconcile that configuration on the default branch before starting ticket "
              "work; worker source cannot authorize delivery.");
    }
    agreed = std::move(content);
  }
  co_return agreed ? *agreed : std::nullopt;
}

// The main lane always comes first, so the list is never empty. The attached checkout and the
// published branch follow when they apply, and a failed command at any stage ends the whole read
// rather than shortening the list.
QCoro::Task<std::vector<std::string>> DefaultBranchFiles::candidateRevisions(
    const Descriptor& descriptor) const {
  std::vector<std::string> revisions;
  std::string mainLine =
      co_await resolveDefaultFileRevision(descriptor, descriptor.mainLane().revisionRef());
  addOnce(revisions, std::move(mainLine));

  if (descriptor.usesLocalDefaultBranch()) {
    // The import must finish before upstreamRevisionRef is resolved, or the reference could name
    // an older commit or none.
    RivuPlatformCommand import = Builder::fetchRemote(descriptor, true);
    const RivuPlatformCommandResult imported = co_await m_context.runner().run(std::move(import));
    requireDefaultFileCommand(imported);
    std::string checkout =
        co_await resolveDefaultFileRevision(descriptor, descriptor.upstreamRevisionRef());
    addOnce(revisions, std::move(checkout));
  }

  const std::optional<std::string> remote = co_await publicationRemote(descriptor);
  if (!remote) co_return revisions;
  RivuPlatformCommand list = Builder::readPublishedMain(descriptor, *remote);
  // The runner is owned by this coroutine's frame, which keeps it alive until the awaited command
  // ends.
  const std::unique_ptr<RivuPlatformCommandRunner> lister = m_context.remoteReadRunner();
  const RivuPlatformCommandResult listed = co_await lister->run(std::move(list));
  requireDefaultFileCommand(listed);
  // Exit 2: the remote has no default branch, so it adds nothing.
  if (listed.exitCode == 2) co_return revisions;
  // The listing above only shows that the branch exists; this fetch brings its commits into the
  // object store, where tipsOf can compare them.
  RivuPlatformCommand fetch = Builder::fetchPublicationDefault(descriptor, *remote);
  const std::unique_ptr<RivuPlatformCommandRunner> fetcher = m_context.remoteReadRunner();
  const RivuPlatformCommandResult fetched = co_await fetcher->run(std::move(fetch));
  requireDefaultFileCommand(fetched);
  std::string reference = lane_steps::publicationReference(descriptor);
  std::string published = co_await resolveDefaultFileRevision(descriptor, std::move(reference));
  addOnce(revisions, std::move(published));
  co_return revisions;
}

// With main lane A and checkout B, where A is an ancestor of B, A is dropped and only B's file
// counts. A copy that is merely behind therefore causes no disagreement. If neither contains the
// other, both stay. Three unrelated revisions cost six ancestor commands.
QCoro::Task<std::vector<std::string>> DefaultBranchFiles::tipsOf(
    const Descriptor& descriptor, std::vector<std::string> revisions) const {
  // Only the tips count: a revision that another one contains says nothing new.
  std::vector<std::string> tips;
  for (const std::string& candidate : revisions) {
    bool contained = false;
    for (const std::string& other : revisions) {
      // Git counts a commit as its own ancestor, so without this skip each candidate would be
      // dropped.
      if (other == candidate) continue;
      RivuPlatformCommand test = Builder::verifyRevisionAncestor(candidate, other, descriptor);
      const RivuPlatformCommandResult tested = co_await m_context.runner().run(std::move(test));
      requireDefaultFileCommand(tested);
      if (tested.exitCode == 0) {
        contained = true;
        break;
      }
    }
    if (!contained) tips.push_back(candidate);
  }
  co_return tips;
}

}  // namespace trevix
