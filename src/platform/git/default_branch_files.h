#pragma once

// The lane orchestrator's area that reads one committed configuration file from the default
// branch, refusing to answer when the copies of the managed main line, the attached checkout and
// the publication remote disagree, and that tells where a repository publishes its main line.
// Every failure is raised as RivuPlatformFoundationException.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class GitLaneContext;
class RivuRepositoryMaterializationDescriptor;
struct RivuPlatformCommandResult;

class DefaultBranchFiles {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;

  explicit DefaultBranchFiles(const GitLaneContext& context) : m_context(context) {}

  // The committed content of `path` on the default branch, or nothing when no default branch
  // has it. Nothing a worker changed in its own lane counts.
  QCoro::Task<std::optional<std::string>> readDefaultBranchFile(Descriptor descriptor,
                                                                std::string path) const;
  // The content of `path` at `revision`, or nothing when it is absent there.
  QCoro::Task<std::optional<std::string>> readCommittedDefaultFile(Descriptor descriptor,
                                                                   std::string path,
                                                                   std::string revision) const;
  // The commit id that `reference` names in the object store.
  QCoro::Task<std::string> resolveDefaultFileRevision(Descriptor descriptor,
                                                      std::string reference) const;
  // Returns when `result` succeeded, else raises default_configuration_unavailable.
  static void requireDefaultFileCommand(const RivuPlatformCommandResult& result);
  // Where the main line is published: the store's own remote in remote mode, the attached
  // checkout's origin push locator in attached mode, or nothing when the checkout has none.
  QCoro::Task<std::optional<std::string>> publicationRemote(Descriptor descriptor) const;

 private:
  // The default branch's candidate tips, in order, without duplicates.
  QCoro::Task<std::vector<std::string>> candidateRevisions(const Descriptor& descriptor) const;
  // The revisions no other one contains.
  QCoro::Task<std::vector<std::string>> tipsOf(const Descriptor& descriptor,
                                               std::vector<std::string> revisions) const;

  const GitLaneContext& m_context;
};

}  // namespace trevix
