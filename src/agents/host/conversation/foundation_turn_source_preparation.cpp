/*
 * Decides in which folder and with which model a conversation turn runs. It looks for a usable
 * lane on disk, first the ticket's and then the main one, and otherwise rebuilds the repository
 * from its project link. Failures that concern the source do not end the turn: they are recorded,
 * the turn gets a scratch folder instead, and sourceReadinessInstructions later tells the agent
 * what is missing. That text depends on the recorded failure, so it has to be asked for after the
 * preparation.
 */
#include "agents/host/conversation/foundation_turn_source_preparation.h"

#include "agents/host/main_chat/foundation_main_chat_repository_service.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using Preparation = FoundationTurnSourcePreparation;

// The exception passes through readinessFailureOf unchanged, so the message given here ends up
// word for word in the agent's instructions.
[[noreturn]] void sourceTurnNotReady(std::string_view code, std::string message) {
  throw RivuSourceReadinessException(code, std::move(message));
}

// A text shorter than the prefix is compared whole and gives false; substr does not throw at
// position 0.
bool startsWithText(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The non-empty, non-"." parts of a repository path.
std::vector<std::string> repositoryPathParts(const std::string& pathInRepository) {
  // "./app//src/" gives "app" and "src", while "" and "." give no parts, which stands for the
  // repository root. A ".." is kept as a part and left to the path checks.
  std::vector<std::string> parts;
  for (std::string& part : text::split(pathInRepository, '/')) {
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  return parts;
}

// A missing entry or a link to nothing is false. Other errors throw a filesystem_error, which
// readinessFailureOf reports as an unavailable host path, so an unreadable folder is not mistaken
// for an absent one.
bool entryExistsFollowingLinks(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("The entry could not be read.", path, error);
  }
  return exists;
}

}  // namespace

Preparation::FoundationTurnSourcePreparation(Services services, RivuHostLaunchIdentity identity,
                                             RivuProjectConversationTurnLease lease,
                                             std::string backend,
                                             RivuTicketWorkProfile workProfile, Clock& clock)
    : m_services(std::move(services)),
      m_identity(std::move(identity)),
      m_lease(std::move(lease)),
      m_backend(std::move(backend)),
      m_workProfile(std::move(workProfile)),
      m_clock(clock) {}

// Sorts a failure into one the user can mend by setting up the source, or none for everything
// else. Rethrowing lets the catch clauses choose by type; the pointer must not be null.
std::optional<RivuSourceReadinessException> Preparation::readinessFailureOf(
    const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuSourceReadinessException& readiness) {
    return readiness;
  } catch (const RivuPlatformFoundationException& platform) {
    const std::string& code = platform.code();
    // The code decides which advice follows: these two mean the folder on this Mac, the next two
    // mean the project's link, and every other platform failure counts as a problem of the managed
    // checkout.
    if (code == "repository_checkout_unavailable" || code == "repository_git_root_unavailable") {
      return RivuSourceReadinessException(RivuSourceReadinessException::kHostPathUnavailable,
                                          platform.message());
    }
    if (code == "project_root_outside_repository" ||
        code == "repository_attachment_identity_invalid") {
      return RivuSourceReadinessException(RivuSourceReadinessException::kConfigurationMissing,
                                          platform.message());
    }
    return RivuSourceReadinessException(RivuSourceReadinessException::kManagedCheckoutUnavailable,
                                        platform.message());
  } catch (const std::filesystem::filesystem_error& fileError) {
    // An exception built without a path has an empty path1, so its own text is shown instead.
    const std::string path = fileError.path1().string();
    return RivuSourceReadinessException(
        RivuSourceReadinessException::kHostPathUnavailable,
        "The source location could not be read on this Mac: " +
            (path.empty() ? std::string(fileError.what()) : path));
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<FoundationPreparedConversationAssignment> Preparation::prepareTurnInternal() {
  std::exception_ptr failure;
  try {
    // Thrown inside the try block so that a project without a repository takes the same fallback
    // as a source that fails later.
    if (text::trim(m_lease.repositoryId).empty()) {
      sourceTurnNotReady(RivuSourceReadinessException::kConfigurationMissing,
                         "Choose or create the code folder for this project to continue source "
                         "work.");
    }
    co_return co_await prepareSourceTurn();
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<RivuSourceReadinessException> recorded = readinessFailureOf(failure);
  // Failures that are not about the source, such as a programming error, go on to the caller; a
  // scratch folder would only hide them.
  if (!recorded) std::rethrow_exception(failure);
  // From here the turn counts as prepared without source: the returned folder is the scratch
  // directory, and the recorded failure is the sign that it is not project code.
  m_sourceReadinessFailure = std::move(recorded);
  const RivuWorkTierAssignment assignment = conversationWorkAssignment();
  std::string routing = co_await resolveRoutingDirectory();
  co_return FoundationPreparedConversationAssignment{.model = assignment.model,
                                                     .projectDirectory = std::move(routing),
                                                     .reasoningEffort = assignment.reasoning};
}

// Tells whether a lane can serve the given path. None means the caller should try its next
// candidate, while a broken path rule is raised as an exception and ends the search.
std::optional<std::string> Preparation::projectDirectoryIn(const std::string& candidate,
                                                           const std::string& pathInRepository) {
  // Nothing of the path is probed before each of its parts passed the segment rules.
  if (startsWithText(text::trim(pathInRepository), "/")) {
    // Passed on whole because splitting would hide the leading slash: "/app" would become the
    // single part "app" and look relative.
    RivuPathSafety::requireRepositoryRelativePath("pathInRepository", text::trim(pathInRepository));
  }
  const std::vector<std::string> parts = repositoryPathParts(pathInRepository);
  const std::string joined = RivuPathSafety::joinAbsolute(candidate, parts);
  // Without a ".git" entry the folder is no checkout. Existence is enough, since a linked worktree
  // has a file there and not a folder.
  if (!entryExistsFollowingLinks(std::filesystem::path(candidate) / ".git")) return std::nullopt;
  // A link along the path must stay inside the lane; it is resolved before anything it names
  // is read.
  const std::string laneRoot = canonicalPath(candidate).string();
  // Grows by one part per round and keeps the spelling of the path, so for "app/src" first
  // "<lane>/app" and then "<lane>/app/src" is examined. A link is thus met before anything below
  // it.
  std::string walked = candidate;
  for (const std::string& part : parts) {
    walked += '/';
    walked += part;
    const EntryKind kind = entryKind(walked);
    if (kind == EntryKind::Missing) return std::nullopt;
    if (kind == EntryKind::Link) {
      std::error_code error;
      const std::filesystem::path target = std::filesystem::weakly_canonical(walked, error);
      if (error) return std::nullopt;
      // Both sides are resolved before they are compared. If the lane itself were reached through
      // a link, as with /tmp and /private/tmp on a Mac, an unresolved root would make inner
      // targets look foreign.
      RivuPathSafety::requireDescendant(target.string(), "pathInRepository", laneRoot, true);
    }
  }
  if (!entryExistsFollowingLinks(joined)) return std::nullopt;
  return joined;
}

QCoro::Task<FoundationPreparedConversationAssignment> Preparation::prepareSourceTurn() {
  QCoro::Task<RivuWorkspaceRootDescriptor> resolving =
      m_services.workspaceStorage->resolveWorkspaceDescriptor(m_identity, m_lease.organizationId,
                                                              m_lease.repositoryId);
  const RivuWorkspaceRootDescriptor workspace = co_await std::move(resolving);
  // Lanes lie at "<repositories>/<repository id>/lanes", with "main" and "tickets/<run id>" below.
  const std::string lanesRoot = RivuPathSafety::joinAbsolute(
      workspace.repositoriesDirectory(), {text::trim(m_lease.repositoryId), "lanes"});

  // Points into the lease held by this object, so it stays valid across the awaits below.
  const RivuProjectConversationTicketContext* ticket = nullptr;
  if (m_lease.targetTicketId) {
    for (const auto& context : m_lease.ticketContexts) {
      if (context.ticketId == *m_lease.targetTicketId) {
        ticket = &context;
        break;
      }
    }
  }
  std::vector<std::string> candidates;
  // A ticket has a lane of its own while it has a run and is not completed. It is listed first, so
  // with run "r7" the order is "tickets/r7", then "main"; a ticket lane that lacks the path falls
  // back to main.
  if (ticket && ticket->currentRunId && !text::trim(*ticket->currentRunId).empty() &&
      ticket->lifecycle != RivuTicketLifecycle::completed) {
    candidates.push_back(
        RivuPathSafety::joinAbsolute(lanesRoot, {"tickets", text::trim(*ticket->currentRunId)}));
  }
  candidates.push_back(RivuPathSafety::joinAbsolute(lanesRoot, {"main"}));

  std::optional<std::string> taken;
  for (const std::string& candidate : candidates) {
    // Just the presence of a result matters here; the folder itself is worked out from the lane
    // further down.
    if (projectDirectoryIn(candidate, m_lease.pathInRepository)) {
      taken = candidate;
      break;
    }
  }
  if (taken && repositoryPathParts(m_lease.pathInRepository).empty() && !m_lease.targetTicketId) {
    // A repository without a committed file has nothing to work on yet.
    RivuPlatformCommand listing("inspect-conversation-root-tree",
                                RivuGitCommandBuilder::kGitExecutable,
                                {"-C", *taken, "ls-tree", "--name-only", "HEAD"});
    QCoro::Task<RivuPlatformCommandResult> running = m_services.runner->run(std::move(listing));
    const RivuPlatformCommandResult listed = co_await std::move(running);
    // In a repository without commits HEAD names nothing and the command fails; a commit with an
    // empty tree succeeds but lists nothing. Both drop the lane, which sends the turn through
    // recovery.
    if (!listed.succeeded() || text::trim(listed.standardOutput).empty()) taken.reset();
  }

  std::string projectDirectory;
  if (!taken) {
    projectDirectory = co_await recoverProjectDirectory();
  } else {
    // The lane is already on disk, so the service gets no way to mint a token here, unlike in
    // recoverProjectDirectory.
    QCoro::Task<std::string> resolvingFolder =
        FoundationMainChatRepositoryService(
            FoundationMainChatRepositoryService::Services{
                .repositoryAttachments = m_services.repositoryAttachments,
                .workspaceStorage = m_services.workspaceStorage,
                .orchestrator = m_services.orchestrator,
                .tipGateway = nullptr,
                .runner = m_services.runner,
                .mintToken = {}},
            m_identity, m_clock)
            .resolveLaneProjectDirectory(*taken, m_lease.pathInRepository);
    projectDirectory = co_await std::move(resolvingFolder);
  }
  const RivuWorkTierAssignment assignment = conversationWorkAssignment();
  co_return FoundationPreparedConversationAssignment{.model = assignment.model,
                                                     .projectDirectory = std::move(projectDirectory),
                                                     .reasoningEffort = assignment.reasoning};
}

// Rebuilds the main lane from the project's repository link and returns the folder to work in. It
// runs when no lane was usable, and its source failures are turned into the scratch fallback by
// prepareTurnInternal.
QCoro::Task<std::string> Preparation::recoverProjectDirectory() {
  const std::shared_ptr<RivuFoundationGateway> foundation = m_services.foundation;
  auto projectsStream = foundation->observeProjects(m_lease.organizationId);
  auto repositoriesStream = foundation->observeRepositories(m_lease.organizationId);
  // Both reads run at once.
  const Future<std::vector<RivuFoundationProject>> projectsRead = toFuture(projectsStream.first());
  const Future<std::vector<RivuRepository>> repositoriesRead =
      toFuture(repositoriesStream.first());
  const std::vector<RivuFoundationProject> projects = co_await projectsRead;
  const std::vector<RivuRepository> repositories = co_await repositoriesRead;
  // Filled when the project and the repository of the lease are both present. If either is missing
  // it stays empty, which is reported as missing configuration.
  std::optional<FoundationMainChatContext> context;
  for (const auto& project : projects) {
    if (project.id != m_lease.projectId) continue;
    for (const auto& repository : repositories) {
      if (repository.id == m_lease.repositoryId) context = {project, repository};
    }
  }
  if (!context) {
    sourceTurnNotReady(RivuSourceReadinessException::kConfigurationMissing,
                       "This project needs a linked code folder. Choose its intended location to "
                       "continue.");
  }
  auto service = std::make_shared<FoundationMainChatRepositoryService>(
      FoundationMainChatRepositoryService::Services{
          .repositoryAttachments = m_services.repositoryAttachments,
          .workspaceStorage = m_services.workspaceStorage,
          .orchestrator = m_services.orchestrator,
          .tipGateway = nullptr,
          .runner = m_services.runner,
          .mintToken = FoundationMainChatRepositoryService::mintThrough(foundation)},
      m_identity, m_clock);
  const FoundationMainChatResolvedSource source = co_await service->resolveDescriptor(*context);
  RivuRepositoryMaterializationDescriptor descriptor = source.descriptor;
  // Only a source with a connected remote needs credentials; a purely local one is materialized
  // from the descriptor as resolved.
  if (source.remoteConnected) {
    descriptor = co_await service->authenticatedDescriptor(*context, descriptor);
  }
  // Read from the resolved source because `descriptor` is moved away in the next call.
  const std::string mainLaneSource = source.descriptor.mainLane().sourceDirectory();
  const RivuRepositoryOperationResult materialized =
      co_await m_services.orchestrator->materializeRepository(std::move(descriptor));
  if (!materialized.succeeded()) {
    sourceTurnNotReady(RivuSourceReadinessException::kManagedCheckoutUnavailable,
                       materialized.failureMessage().value_or(
                           "The managed source could not be recovered. Check the linked folder "
                           "before continuing."));
  }

  // The same per-message folder that serves as the fallback directory, so the snapshot lies beside
  // this message's other scratch data.
  const std::string routing = co_await resolveRoutingDirectory();
  // mkdtemp replaces the six X characters in place and creates the folder, so the string has to be
  // writable and holds the real path afterwards.
  std::string pattern = routing + "/linked-source-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Carries the folder as its path, which lets readinessFailureOf name it to the user instead of
    // ending the turn.
    throw std::filesystem::filesystem_error(
        "The scratch folder could not be created.", routing,
        std::error_code(errno, std::generic_category()));
  }
  const std::string temporary = pattern;
  // Only a name so far. Whether something exists there after the call below shows if the service
  // made a snapshot.
  const std::string snapshot = temporary + "/source";
  std::string projectDirectory;
  try {
    projectDirectory = co_await service->resolveLaneProjectDirectory(
        mainLaneSource, m_lease.pathInRepository, source.attachment, snapshot);
  } catch (...) {
    // Nothing will use the scratch folder after a failure, so it is removed before the exception
    // goes on.
    removeRecursively(temporary);
    throw;
  }
  std::error_code error;
  // The snapshot counts as used when it exists and the returned folder is exactly its resolved
  // path; resolving matters because the routing folder may be reached through a link.
  const bool snapshotUsed =
      std::filesystem::exists(snapshot, error) &&
      projectDirectory == std::filesystem::weakly_canonical(snapshot, error).string();
  m_linkedSourceSnapshot = snapshotUsed;
  // An unused scratch folder goes at once, while a used one has to stay because the turn works
  // inside it.
  if (!snapshotUsed) removeRecursively(temporary);
  co_return projectDirectory;
}

// The folder depends on the launch identity and the organization, project and message, so repeated
// calls for one lease give the same directory. An existing one is reused, since create_directories
// accepts it.
QCoro::Task<std::string> Preparation::resolveRoutingDirectory() const {
  const std::string home = text::trim(hostEnvironmentVariable("HOME").value_or(std::string()));
  if (home.empty()) throw AgentStateError("The Mac user folder is unavailable.");
  const RivuManagedPaths paths =
      RivuManagedPathPolicy::resolveForLaunch(m_identity.hostId(), m_identity.sessionId());
  const std::string folder =
      RivuPathSafety::joinAbsolute(paths.hostRuntimeDirectory,
                                   {"chat-routing", m_lease.organizationId, m_lease.projectId,
                                    m_lease.messageId});
  std::filesystem::create_directories(folder);
  co_return folder;
}

RivuWorkTierAssignment Preparation::conversationWorkAssignment() const {
  // Ticket turns follow the work profile and tier alone; the saved reasoning level plays no part.
  if (m_lease.targetTicketId) {
    return TicketWorkCatalog::resolve(m_backend, m_workProfile, m_lease.workTier);
  }
  std::optional<std::string> stop = TicketWorkCatalog::savedAiModeStop(
      m_backend, m_lease.workTier, m_lease.reasoningLevel, m_workProfile);
  if (!stop) {
    // A work tier that is neither a known tier nor a known vendor model is taken as a literal
    // model name and passed through with the converted reasoning level.
    if (!BackendResolution::tierOf(m_lease.workTier) &&
        !BackendResolution::tierForVendorModel(m_lease.workTier)) {
      const bool claude = m_backend == "claude";
      // A model name of the other vendor cannot run on this backend: "gpt-" names on "claude", or
      // "claude-" names on any other backend, fall to the "balanced" stop instead.
      const bool otherVendor = (claude && startsWithText(m_lease.workTier, "gpt-")) ||
                               (!claude && startsWithText(m_lease.workTier, "claude-"));
      if (!otherVendor) {
        return RivuWorkTierAssignment{
            .model = m_lease.workTier,
            .reasoning =
                BackendResolution::conversationReasoningEffort(m_lease.reasoningLevel, m_backend)};
      }
      stop = "balanced";
    } else {
      const int index =
          BackendResolution::nearestPerformancePreset(m_lease.reasoningLevel, m_lease.workTier);
      // The preset number is used as a position in the stop list, so both must keep the same
      // order; at() throws if the number lies outside it.
      stop = std::string(TicketWorkCatalog::stops().at(static_cast<std::size_t>(index)).key);
    }
  }
  return TicketWorkCatalog::resolveAiModeStop(m_backend, m_workProfile, *stop);
}

// Empty when the source was ready. Otherwise the text starts with a line break so that it can
// follow other instructions directly.
std::string Preparation::sourceReadinessInstructions() const {
  if (!m_sourceReadinessFailure) return {};
  std::string out = "\nSource setup is pending: " + m_sourceReadinessFailure->message() +
                    "\nConversation remains available in a read-only scratch directory, which is "
                    "not the project source. Answer ordinary questions and clarify the intended "
                    "source location normally; missing source alone does not make a "
                    "conversational answer fail. Do not inspect this directory as project code or "
                    "create source files. When the user requests source work or a "
                    "source-dependent ticket action, call the normal routing or ticket-control "
                    "tool with that request. The tool records the source prerequisite without "
                    "creating or starting work, keeping that original message and its "
                    "attachments recoverable. Do not claim a rejected action succeeded. ";
  // The closing advice depends on the kind of failure: one sends the user to the folder picker,
  // the other to Retry, because picking a folder again would not repair a broken managed checkout.
  if (RivuSourceReadinessException::needsFolderSelection(m_sourceReadinessFailure->toString())) {
    out += "Explain that Choose code folder on the retained message opens the connected Mac "
           "folder picker, where the user can select an existing folder or create one. "
           "Successful linking continues that exact original request automatically.";
  } else {
    out += "Explain the managed-checkout problem and that Retry recovers the existing linked "
           "source. Do not ask for a duplicate folder or a replacement project.";
  }
  return out;
}

}  // namespace trevix
