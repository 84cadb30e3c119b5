#pragma once

// The backend sequence of one project creation: over a code folder (inspect it again, create the
// repository and project, record the folder on its machine, apply the entered settings, and when
// the settings call fails check whether they were committed all the same), or without a
// repository (create the project, apply the settings). A step after the project exists that
// fails does not end the creation: the result carries its failure.
//
// Lifetime: held by std::shared_ptr by the creation operation; the caller keeps it alive until
// its tasks finish. It shares the gateway and the folder functions with their owners; the clock
// and the log must outlive it. Runs on the engine's event loop.

#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_local_repository_attachment.h"
#include "models/rivu_local_repository_inspection.h"
#include "projects/catalog/project_creation_result.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class ProjectsGateway;

// What the user entered for a new project.
struct ProjectCreationEntry {
  std::string colorKey;
  std::string description;
  std::string iconKey;
  std::string idempotencyKey;
  std::string name;
  std::string ticketPrefix;
};

class ProjectCreationService {
 public:
  // How long the committed-settings check waits for the organization's project list.
  static constexpr auto kCommittedSettingsWait = std::chrono::seconds(5);

  using InspectFunction = std::function<QCoro::Task<RivuLocalRepositoryInspection>(
      std::string checkoutPath, std::string projectRootPath)>;
  using AttachFunction = std::function<QCoro::Task<void>(RivuLocalRepositoryAttachment attachment)>;

  struct Inputs {
    std::shared_ptr<ProjectsGateway> gateway;
    std::string organizationId;
    // Where the folder is inspected and recorded; only creation over a folder uses them.
    InspectFunction inspectCheckout{};
    AttachFunction attach{};
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };

  explicit ProjectCreationService(Inputs inputs) : m_inputs(std::move(inputs)) {}

  // `onCreated` is called once, as soon as the project exists.
  QCoro::Task<ProjectCreationResult> create(
      ProjectCreationEntry entry, RivuLocalRepositoryInspection inspection,
      std::function<void(const RivuRepositoryProjectCreation&)> onCreated);
  QCoro::Task<ProjectCreationResult> createUnbound(
      ProjectCreationEntry entry, std::function<void(const RivuFoundationProject&)> onCreated);

  // The created project as the organization's list shows it once it carries the requested
  // settings, waiting at most 5 seconds; nothing on a time-out or an error.
  QCoro::Task<std::optional<RivuProject>> resolveCommittedSettings(
      RivuRepositoryProjectCreation creation, RivuProject requested);

  // Each error's message once (the first occurrence kept), joined with a space; the first error.
  static ProjectCreationFailure creationFailure(const std::vector<std::exception_ptr>& errors,
                                                const std::string& name);
  // The same name, ticket prefix, description, icon and colour.
  static bool matchesRequested(const RivuProject& project, const RivuProject& requested);
  // The base project with the entered name, description, ticket prefix, icon and colour.
  static RivuProject requestedProject(const RivuProject& base, const ProjectCreationEntry& entry);

 private:
  void markOpened(const std::string& projectId) const;

  Inputs m_inputs;
};

}  // namespace trevix
