#pragma once

// The registry of the checkouts this host serves repositories from (one JSON file per
// organization and repository under the managed Application Support folder), the inspection of a
// folder a user picked, and the preparation of a linked repository before it is recorded.
//
// Lifetime: every caller builds its own registry; registries share nothing but the files. A task
// copies the runner it uses before its first suspension, so a task in flight survives the object.
// Runs on the application's event loop; git runs as child processes awaited in turn.

#include "models/rivu_local_repository_attachment.h"
#include "models/rivu_local_repository_inspection.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuPlatformCommandRunner;

class RivuRepositoryAttachmentsImpl {
 public:
  // Forwarded to a preview without a per-name approval: a project declares these for its preview
  // on purpose.
  static constexpr std::string_view kPreviewEnvironmentPrefix = "PREVIEW_";
  static constexpr int kRenameAttempts = 3;

  using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
  // Renames `from` over `to`; throws std::filesystem::filesystem_error on failure.
  using RenameFile =
      std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

  struct Options {
    EnvironmentReader environment;  // the process environment when empty
    // Variable names the user allowed a preview to receive from this host.
    std::set<std::string> approvedEnvironmentNames;
    RenameFile rename;  // std::filesystem::rename when empty
  };

  explicit RivuRepositoryAttachmentsImpl(std::shared_ptr<RivuPlatformCommandRunner> runner);
  RivuRepositoryAttachmentsImpl(std::shared_ptr<RivuPlatformCommandRunner> runner, Options options);

  QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> read(std::string organizationId,
                                                                 std::string repositoryId);
  QCoro::Task<void> attach(RivuLocalRepositoryAttachment attachment);
  QCoro::Task<std::vector<RivuLocalRepositoryAttachment>> listAttachments();
  QCoro::Task<bool> attachmentStillServable(RivuLocalRepositoryAttachment attachment);
  void validateAttachment(const RivuLocalRepositoryAttachment& attachment) const;
  QCoro::Task<std::string> resolveProjectDirectory(RivuLocalRepositoryAttachment attachment,
                                                   std::string projectRootPath);
  static std::string normalizeProjectRoot(std::string_view projectRootPath);
  std::map<std::string, std::string> resolveEnvironmentValues(
      const std::vector<std::string>& names) const;

  QCoro::Task<RivuLocalRepositoryInspection> inspectCheckout(std::string checkoutPath,
                                                             std::string projectRootPath);
  QCoro::Task<void> prepareLinkedRepository(RivuLocalRepositoryAttachment attachment);

  // The project folder below `repositoryRoot` (canonical), which must exist and stay inside it.
  static std::string resolveContainedProjectDirectory(const std::string& checkoutPath,
                                                      const std::string& relativePath);
  // The managed folder the registry files live in ("<Application Support>/repository_attachments").
  std::filesystem::path registryDirectory();

 private:
  std::filesystem::path attachmentFile(const std::string& organizationId,
                                       const std::string& repositoryId);
  const std::string& applicationSupportDirectory();
  void writeRecord(const std::filesystem::path& file, const std::string& text) const;

  std::shared_ptr<RivuPlatformCommandRunner> m_runner;
  Options m_options;
  // Resolved on first use and kept for the object's lifetime, a failure included.
  std::optional<std::string> m_applicationSupport;
  std::exception_ptr m_pathsFailure;
};

}  // namespace trevix
