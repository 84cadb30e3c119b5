#pragma once

// Where a project's folder is, ready for work, in a lane worktree of the host's managed checkout;
// with a linked folder, its files are imported into the lane once or copied into a conversation's
// snapshot folder. Every problem the user or host can act on is a RivuSourceReadinessException.
//
// Lifetime: keeps no state between calls; a call copies what it uses before its first suspension.
// Runs on the event loop without locks: callers that may resolve one lane at once serialise
// themselves.

#include "models/rivu_local_repository_attachment.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;

// What resolve() may do besides finding the folder.
struct RivuProjectSourceOptions {
  std::optional<RivuLocalRepositoryAttachment> attachment{};
  // Absolute; must not exist yet.
  std::optional<std::string> conversationSnapshotDirectory{};
  bool importLinkedSource = false;
};

class RivuProjectSourceResolver {
 public:
  static constexpr std::string_view kImportFolderPrefix = ".trevix-source-import-";

  using Options = RivuProjectSourceOptions;

  RivuProjectSourceResolver(std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments,
                            std::shared_ptr<RivuPlatformCommandRunner> runner);

  QCoro::Task<std::string> resolve(std::string laneSourceDirectory, std::string projectRootPath,
                                   Options options = {});

  // `path`, or where it would be created, lies within `root` (canonical).
  static QCoro::Task<void> requireContained(std::string path, std::string root);

 private:
  std::shared_ptr<RivuRepositoryAttachmentsImpl> m_attachments;
  std::shared_ptr<RivuPlatformCommandRunner> m_runner;
};

}  // namespace trevix
