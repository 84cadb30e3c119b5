/*
 * Creates the project on the backend and then applies the settings that the creation call does not
 * carry, such as description, icon and colour. The turning point is the moment the project exists:
 * an error before it leaves as an exception, while later attach and settings errors are gathered
 * and returned inside the result. Both paths report the new project through the callback before
 * any later step, then build a base project from the backend's answer and a requested one with the
 * entered values on top. Which of the two is returned tells whether the settings are known to have
 * arrived.
 */
#include "projects/creation/project_creation_service.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/log.h"
#include "projects/projects_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// A root of "." means the project fills the whole repository; any other root, such as "apps/web",
// marks it as one part of a monorepo.
RivuRepositoryTopology creationTopology(const std::string& projectRootPath) {
  return projectRootPath == "." ? RivuRepositoryTopology::dedicated
                                : RivuRepositoryTopology::monorepo;
}

// No errors must give no failure at all, because creationFailure would build one with an empty
// message.
std::optional<ProjectCreationFailure> failureOf(const std::vector<std::exception_ptr>& errors,
                                                const std::string& name) {
  if (errors.empty()) return std::nullopt;
  return ProjectCreationService::creationFailure(errors, name);
}

// How applying the entered settings went: the failure, or none.
struct SettingsOutcome {
  std::exception_ptr error;
};

// Turns the exception into a value, because C++ does not allow co_await inside a catch block and
// the caller still has to wait for the committed-settings check after a failure.
QCoro::Task<SettingsOutcome> settingsFailure(std::shared_ptr<ProjectsGateway> gateway,
                                             std::string organizationId, RivuProject requested) {
  try {
    co_await gateway->updateProjectSettings(std::move(organizationId), std::move(requested));
  } catch (...) {
    co_return SettingsOutcome{std::current_exception()};
  }
  co_return SettingsOutcome{};
}

}  // namespace

ProjectCreationFailure ProjectCreationService::creationFailure(
    const std::vector<std::exception_ptr>& errors, const std::string& name) {
  std::vector<std::string> messages;
  for (const std::exception_ptr& error : errors) {
    std::string message = projectFailureMessage(error);
    // Compares the texts, not the exceptions: messages "x", "y", "x" are joined as "x y".
    if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
      messages.push_back(std::move(message));
    }
  }
  std::string joined;
  for (const std::string& message : messages) {
    if (!joined.empty()) joined += ' ';
    joined += message;
  }
  // projectCreated is fixed to true, so this may be used only for errors that come after the
  // backend has created the project; both uses here do.
  return ProjectCreationFailure{.projectName = name,
                                .message = std::move(joined),
                                .error = errors.empty() ? nullptr : errors.front(),
                                .projectCreated = true};
}

// Looks only at the values requestedProject overwrites. The id is not compared, so the caller has
// to pick the right project first.
bool ProjectCreationService::matchesRequested(const RivuProject& project,
                                              const RivuProject& requested) {
  return project.name == requested.name && project.ticketPrefix == requested.ticketPrefix &&
         project.description == requested.description && project.iconKey == requested.iconKey &&
         project.colorKey == requested.colorKey;
}

RivuProject ProjectCreationService::requestedProject(const RivuProject& base,
                                                     const ProjectCreationEntry& entry) {
  // Starting from a copy keeps what the backend decided, such as the id, and changes just the
  // entered values.
  RivuProject requested = base;
  requested.name = entry.name;
  requested.description = entry.description;
  requested.ticketPrefix = entry.ticketPrefix;
  requested.iconKey = entry.iconKey;
  requested.colorKey = entry.colorKey;
  return requested;
}

void ProjectCreationService::markOpened(const std::string& projectId) const {
  // Copied out so that the callback captures the log pointer and not this service, which may be
  // gone when the call ends.
  DebugLog* log = m_inputs.log;
  // Nobody waits for it: the project's place in the account's recent projects is cosmetic.
  launch(m_inputs.gateway->markProjectOpened(projectId), [log](std::exception_ptr error) {
    if (log) log->couldNot("mark the new project opened", error);
  });
}

QCoro::Task<ProjectCreationResult> ProjectCreationService::create(
    ProjectCreationEntry entry, RivuLocalRepositoryInspection inspection,
    std::function<void(const RivuRepositoryProjectCreation&)> onCreated) {
  // The copy lives in the coroutine's frame and keeps the gateway and the folder functions
  // available across the waits.
  const Inputs inputs = m_inputs;
  // The folder as it is now: the backend receives its state at creation time.
  const RivuLocalRepositoryInspection fresh =
      co_await inputs.inspectCheckout(inspection.repositoryPath, inspection.projectRootPath);
  // Folder values come from the fresh inspection, names and the key from the entry. If this call
  // or the inspection throws, the creation ends without a result and the callback is not called.
  const RivuRepositoryProjectCreation created =
      co_await inputs.gateway->createLocalRepositoryProject(RivuLocalRepositoryProjectRequest{
          .defaultBranch = fresh.defaultBranch,
          .idempotencyKey = entry.idempotencyKey,
          .organizationId = inputs.organizationId,
          .projectId = "",
          .projectName = entry.name,
          .projectRootPath = fresh.projectRootPath,
          .repositoryName = fresh.repositoryName,
          .repositoryStorageKey = fresh.repositoryStorageKey,
          .ticketPrefix = entry.ticketPrefix,
          .topology = creationTopology(fresh.projectRootPath),
      });
  // Called ahead of attaching and settings, so the caller learns the backend id even if those
  // steps fail or take long.
  if (onCreated) onCreated(created);

  // From here on the project exists: a failing step is reported, not fatal.
  std::vector<std::exception_ptr> errors;
  // The change is announced only after attach has succeeded; an error from either call is kept and
  // the sequence goes on.
  try {
    co_await inputs.attach(RivuLocalRepositoryAttachment{
        .organizationId = inputs.organizationId,
        .repositoryId = created.repository.id,
        .repositoryName = fresh.repositoryName,
        .checkoutPath = fresh.repositoryPath,
        .repositoryStorageKey = fresh.repositoryStorageKey,
        .defaultBranch = fresh.defaultBranch,
        .remoteUrl = fresh.remoteUrl,
        .attachedAtIso8601 = inputs.clock->now().toIso8601(),
    });
    inputs.gateway->notifyLocalRepositoryAttachmentChanged(inputs.organizationId,
                                                           created.repository.id);
  } catch (...) {
    errors.push_back(std::current_exception());
  }
  // Reached whether or not the folder could be attached.
  markOpened(created.project.id);

  const RivuProject base = inputs.gateway->workspaceProject(created.project, created.repository);
  const RivuProject requested = requestedProject(base, entry);
  const std::exception_ptr settingsError =
      (co_await settingsFailure(inputs.gateway, inputs.organizationId, requested)).error;
  if (!settingsError) {
    // The requested project is returned as applied, but an earlier attach error still travels with
    // it as the failure.
    co_return ProjectCreationResult{.project = requested, .failure = failureOf(errors, entry.name)};
  }
  // The call failed, yet the settings may have reached the backend before it did.
  std::optional<RivuProject> committed = co_await resolveCommittedSettings(created, requested);
  // The settings turned out to be stored, so their error is dropped; only an attach error, if
  // there was one, is reported.
  if (committed) {
    co_return ProjectCreationResult{.project = std::move(*committed),
                                    .failure = failureOf(errors, entry.name)};
  }
  // Added last, so when both steps failed the attach error is the failure's main error and its
  // message comes first. The base project is returned as the last known state, with the requested
  // one beside it to show what was not confirmed.
  errors.push_back(settingsError);
  co_return ProjectCreationResult{
      .project = base, .failure = failureOf(errors, entry.name), .requestedProject = requested};
}

QCoro::Task<ProjectCreationResult> ProjectCreationService::createUnbound(
    ProjectCreationEntry entry, std::function<void(const RivuFoundationProject&)> onCreated) {
  const Inputs inputs = m_inputs;
  const RivuFoundationProject created =
      co_await inputs.gateway->createProject(RivuProjectCreationRequest{
          .idempotencyKey = entry.idempotencyKey,
          .organizationId = inputs.organizationId,
          .projectName = entry.name,
          .ticketPrefix = entry.ticketPrefix,
      });
  if (onCreated) onCreated(created);
  markOpened(created.id);

  // There is no repository to combine with the project on this path.
  const RivuProject base = inputs.gateway->workspaceProject(created, std::nullopt);
  const RivuProject requested = requestedProject(base, entry);
  const std::exception_ptr settingsError =
      (co_await settingsFailure(inputs.gateway, inputs.organizationId, requested)).error;
  if (!settingsError) co_return ProjectCreationResult{.project = requested};
  // Unlike the folder path, a failed settings call is reported at once, without looking for the
  // settings in the project list. It is the only collected error, so no list is kept.
  co_return ProjectCreationResult{.project = base,
                                  .failure = creationFailure({settingsError}, entry.name),
                                  .requestedProject = requested};
}

QCoro::Task<std::optional<RivuProject>> ProjectCreationService::resolveCommittedSettings(
    RivuRepositoryProjectCreation creation, RivuProject requested) {
  const Inputs inputs = m_inputs;
  std::shared_ptr<ProjectsGateway> gateway = inputs.gateway;
  // Captures copies, because the predicate given to firstWhere runs while this coroutine is
  // suspended.
  const auto committedOf =
      [gateway, creation, requested](
          const std::vector<RivuFoundationProject>& projects) -> std::optional<RivuProject> {
    for (const RivuFoundationProject& project : projects) {
      if (project.id != requested.id) continue;
      // The try sits inside the loop, so an entry that fails to convert is skipped instead of
      // ending the search.
      try {
        RivuProject listed = gateway->workspaceProject(project, creation.repository);
        if (matchesRequested(listed, requested)) return listed;
      } catch (...) {
        // A list entry that does not convert carries no settings.
      }
    }
    return std::nullopt;
  };
  try {
    QCoro::Task<std::vector<RivuFoundationProject>> waiting =
        gateway->observeOrganizationProjects(inputs.organizationId)
            .firstWhere(
                [committedOf](const std::vector<RivuFoundationProject>& projects) {
                  return committedOf(projects).has_value();
                },
                *inputs.clock, kCommittedSettingsWait);
    const std::vector<RivuFoundationProject> projects = co_await std::move(waiting);
    // firstWhere returns the whole list that satisfied the predicate, so the matching project is
    // looked up in it once more.
    co_return committedOf(projects);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace trevix
