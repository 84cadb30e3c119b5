/*
 * Relinks a project in three stages: it resolves the project's source and repository through the
 * gateway, checks that hosting is still where it was at the start, then runs the sheet and hands
 * its result to the gateway. Folders that may not be configured, moved hosting and a sheet without
 * a link give false, while an unresolved project or repository throws PlatformStateError.
 */
#include "projects/connection/project_dialogs_impl.h"

#include "base/async/timeout.h"
#include "base/text.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "projects/projects_gateway.h"
#include "shell/adapters/execution_adapters.h"

#include <chrono>

namespace trevix {

namespace {

// The longest wait for the first repository list; once it has passed, the relink ends with
// kRepositoryUnresolved.
constexpr auto kRepositoryListWait = std::chrono::seconds(30);

}  // namespace

QCoro::Task<bool> ProjectDialogsImpl::relinkFolder(RivuProject project) {
  // The copy lives in the coroutine's frame, so the steps after each co_await do not depend on
  // this object still existing.
  const Inputs inputs = m_inputs;
  const std::shared_ptr<ProjectExecutionAccess>& execution = inputs.execution;
  if (!execution || !execution->canConfigureFolders()) co_return false;
  // The hosting as it is before any wait; the check ahead of the sheet compares against these two
  // values.
  const bool runsLocally = execution->runsLocally();
  const std::optional<std::string> connectedHostId = execution->connectedHostId();

  const std::optional<RivuFoundationProject> foundation =
      inputs.gateway->foundationProjectFor(project);
  if (!foundation) throw PlatformStateError(std::string(kSourceUnresolved));
  std::optional<RivuRepository> repository;
  // A blank id is no error: the repository stays empty, and the sheet then makes a new link
  // instead of reconnecting a known repository.
  if (!text::isBlank(foundation->repositoryId)) {
    std::vector<RivuRepository> repositories;
    try {
      // The predicate accepts whatever list comes first, even an empty one, which then resolves no
      // repository.
      QCoro::Task<std::vector<RivuRepository>> first =
          inputs.gateway->observeRepositories(foundation->organizationId)
              .firstWhere([](const std::vector<RivuRepository>&) { return true; }, *inputs.clock,
                          kRepositoryListWait);
      repositories = co_await std::move(first);
    } catch (const TimedOut&) {
      // A list that never comes resolves no repository.
    }
    for (const RivuRepository& candidate : repositories) {
      if (candidate.id == foundation->repositoryId) repository = candidate;
    }
    if (!repository) throw PlatformStateError(std::string(kRepositoryUnresolved));
  }
  // Hosting moved to another machine meanwhile: the sheet would link the wrong one.
  if (!execution->canConfigureFolders() || execution->runsLocally() != runsLocally ||
      execution->connectedHostId() != connectedHostId) {
    co_return false;
  }
  const std::optional<RivuRepositoryProjectCreation> linked =
      co_await RepositoryConnectionSheet::show({.connectedHostId = connectedHostId,
                                                .project = *foundation,
                                                .repository = repository,
                                                .organizationId = foundation->organizationId,
                                                .runsLocally = runsLocally,
                                                .folders = inputs.folders,
                                                .gateway = inputs.gateway,
                                                .clock = inputs.clock},
                                               inputs.presenter);
  // Without a link neither gateway call below runs.
  if (!linked) co_return false;
  inputs.gateway->acceptLinkedProject(linked->project);
  inputs.gateway->notifyLocalRepositoryAttachmentChanged(linked->organizationId,
                                                         linked->repository.id);
  co_return true;
}

}  // namespace trevix
