#pragma once

// A project configuration change a ticket owns: repointing its project's source root inside the
// repository, or allocating this Mac's code folder (the local checkout) for the repository. The
// request and result records, and the service that applies a request and reads it back.
//
// Lifetime: the service is built for one tool call and awaited by its caller, who keeps it
// alive until the call ends; the gateways and runner it holds outlive it. Runs on the engine's
// event loop.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class RivuFoundationGateway;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;

enum class FoundationProjectConfigurationOperation { sourceRoot, rivuFolder };

struct FoundationProjectConfigurationRequest {
  FoundationProjectConfigurationOperation operation = FoundationProjectConfigurationOperation::sourceRoot;
  std::string projectId;
  std::optional<std::string> sourceRoot;    // normalised
  std::optional<std::string> checkoutPath;  // trimmed

  static constexpr std::size_t kMaximumSourceRootLength = 1024;

  // Reads the tool's arguments; a format error names what is missing or invalid.
  static FoundationProjectConfigurationRequest fromMap(const Value& arguments,
                                                       const std::string& defaultProjectId);
  // The repository-relative root, "/"-separated without empty segments; a format error for one
  // that leaves the repository.
  static std::string normalizedSourceRoot(std::string_view root);
  std::string description() const;
  // "<description> was rejected: <reason>", the reason cut to 600 characters.
  static std::string describeRejection(const std::optional<Value>& arguments,
                                       const std::exception_ptr& error,
                                       const std::string& defaultProjectId);
};

struct FoundationProjectConfigurationResult {
  FoundationProjectConfigurationRequest request;
  bool alreadyApplied = false;
  std::string previousValue;
  std::string currentValue;
  std::string appliedAtIso8601;

  Value toMap() const;
  std::string audit() const;
};

class FoundationProjectConfigurationService {
 public:
  struct Setup {
    std::shared_ptr<RivuFoundationGateway> foundation;
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    std::string organizationId;
    std::string projectId;
    std::string repositoryId;
    std::string ticketText;                    // title, a line feed, description
    std::optional<std::string> laneDirectory;  // the ticket lane's source folder once prepared
    std::string now;                           // the application time, UTC ISO-8601
  };

  explicit FoundationProjectConfigurationService(Setup setup);

  QCoro::Task<FoundationProjectConfigurationResult> apply(FoundationProjectConfigurationRequest request);
  QCoro::Task<FoundationProjectConfigurationResult> applySourceRoot(
      FoundationProjectConfigurationRequest request);
  QCoro::Task<FoundationProjectConfigurationResult> applyRivuFolder(
      FoundationProjectConfigurationRequest request);
  QCoro::Task<std::string> readSourceRoot();

 private:
  QCoro::Task<void> validateSourceRootOnHost(std::string root);
  // A code folder is a Git checkout sharing history with the project's repository, and never
  // the file-system root, the home folder itself or a system folder.
  QCoro::Task<void> requireRelatedCheckout(std::string topLevel, bool hasGitRepository);

  Setup m_setup;
};

}  // namespace trevix
