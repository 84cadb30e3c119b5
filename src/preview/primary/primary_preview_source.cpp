/*
 * Works out where a project's primary preview runs from: the host, the project folder in the
 * managed main lane, the revision and the runtime folder. Both source lookups first resolve a
 * layout from the repository record, its local attachment and this host's launch identity. One
 * then materialises the lane, with a freshly minted credential for a connected repository; the
 * other leaves the checkout as it stands and reads the declared surface from it. Unmet
 * preconditions end in a state error, while problems with the declaration get adapter codes.
 */
#include "preview/primary/primary_preview_source.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_repository_operation_result.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"

#include <algorithm>
#include <filesystem>

namespace trevix {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRedactedCredential = "<redacted>";

// Blank text counts as absent, so an id made of spaces does not make a repository connected.
bool hasText(const std::optional<std::string>& value) {
  return value && !text::trim(*value).empty();
}

// An absent revision becomes empty text, which isObjectId then refuses, so callers need no
// separate test for it.
std::string normalizedRevision(const std::optional<std::string>& revision) {
  return revision ? text::toLower(text::trim(*revision)) : std::string();
}

// `message` with every form of the credential the header carries replaced.
std::string withoutCredential(std::string message, const std::optional<std::string>& header) {
  std::vector<std::string> secrets;
  if (header) {
    const std::string trimmed = text::trim(*header);
    // An empty entry must stay out: it would match at every position and the loop below would
    // never end.
    if (!trimmed.empty()) secrets.push_back(trimmed);
    constexpr std::string_view kScheme = "Authorization: Basic ";
    // Git may quote the encoded part without its scheme, so it is searched for on its own, after
    // the full header. It cannot be empty here: trimming removes the scheme's trailing space, and
    // the prefix test then fails.
    if (trimmed.starts_with(kScheme)) secrets.push_back(trimmed.substr(kScheme.size()));
  }
  for (const std::string& secret : secrets) {
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at)) {
      message.replace(at, secret.size(), kRedactedCredential);
      // Continues behind the inserted marker, so replaced text is not searched again.
      at += std::string_view(kRedactedCredential).size();
    }
  }
  return message;
}

}  // namespace

PrimaryPreviewSource::PrimaryPreviewSource(
    Clock& clock, Platform platform,
    std::function<std::optional<RivuHostLaunchIdentity>()> identity)
    : m_clock(clock), m_platform(std::move(platform)), m_identity(std::move(identity)) {}

// Gate for the services every lookup relies on. The token minter and the tip gateway are not
// tested here: authenticatedDescriptor checks the first itself, and resolvePrimarySource skips its
// step without the second.
const PrimaryPreviewSource::Platform& PrimaryPreviewSource::platform() const {
  if (!m_platform.attachments || !m_platform.workspaceStorage || !m_platform.orchestrator ||
      !m_platform.runner)
    throw PreviewStateError("This Mac is still connecting its managed repository workspace.");
  return m_platform;
}

// A full SHA-1 object id in lower case. Abbreviated ids and capitals fail, so revisions go through
// normalizedRevision first.
bool PrimaryPreviewSource::isObjectId(std::string_view revision) {
  return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

PreviewSurfaceManifestService::Request PrimaryPreviewSource::declarationRequest(
    const RivuFoundationProject& project, const std::string& projectDirectory,
    const RivuRepository& repository) {
  return {.organizationId = project.organizationId,
          .projectDirectory = projectDirectory,
          .projectId = project.id,
          .repositoryId = repository.id};
}

// Both provider ids are needed. With one missing, the repository counts as local and must have an
// attachment on this machine.
bool PrimaryPreviewSource::isGitHubConnected(const RivuRepository& repository) {
  return repository.sourceControlProvider == "github" && hasText(repository.providerRepositoryId) &&
         hasText(repository.providerInstallationId);
}

std::string PrimaryPreviewSource::runtimeDirectoryOf(
    const RivuRepositoryMaterializationDescriptor& descriptor, const std::string& projectId) {
  const RivuRepositoryLaneDescriptor& lane = descriptor.mainLane();
  // A lane without a cache folder uses its source folder. With cache "/c" and project "p1" the
  // result is "/c/primary-previews/p1".
  return (fs::path(lane.cacheDirectory().value_or(lane.sourceDirectory())) / "primary-previews" /
          projectId)
      .string();
}

QCoro::Task<PrimaryPreviewSource::Layout> PrimaryPreviewSource::resolvePrimaryLayout(
    RivuFoundationProject project, RivuRepository repository) const {
  const Platform& services = platform();
  // Local copies of the pointers hold both services through the awaits below.
  const std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = services.attachments;
  const std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage = services.workspaceStorage;
  const bool connected = isGitHubConnected(repository);
  // Read for connected repositories too, where it is optional and only fills in a missing clone
  // URL or default branch.
  const std::optional<RivuLocalRepositoryAttachment> attachment =
      co_await attachments->read(project.organizationId, repository.id);
  if (!connected && !attachment)
    throw PreviewStateError("Attach this repository on the Mac before starting its preview.");
  // Both an unset callback and one that returns nothing mean that the host has no launch identity
  // yet.
  const std::optional<RivuHostLaunchIdentity> identity = m_identity ? m_identity() : std::nullopt;
  if (!identity)
    throw PreviewStateError("This Mac is still connecting its managed repository workspace.");
  const RivuWorkspaceRootDescriptor root = co_await storage->resolveWorkspaceDescriptor(
      *identity, project.organizationId, repository.id);
  std::string locator;
  if (connected) {
    // The repository record's URL wins over the one noted in the attachment.
    const std::optional<std::string> remote = text::firstNonBlank(
        {repository.remoteUrl, attachment ? attachment->remoteUrl : std::nullopt});
    if (!remote) throw PreviewStateError("The connected repository has no clone URL.");
    locator = text::trim(*remote);
  } else {
    // The attachment is present here, because an unconnected repository without one was refused
    // above.
    locator = attachment->checkoutPath;
  }
  // The record's branch comes first, then the attachment's, and "main" when both are blank.
  const std::string defaultBranch =
      text::firstNonBlank({repository.defaultBranch,
                           attachment ? std::optional(attachment->defaultBranch) : std::nullopt})
          .value_or("main");
  co_return Layout{.descriptor = RivuRepositoryMaterializationDescriptor::create(
                       text::trim(defaultBranch), locator, repository.id, !connected, root),
                   .githubConnected = connected,
                   .identity = *identity};
}

// Returns the descriptor with an authorization header for the remote. The host proves itself with
// its launch identity, and the token is requested for exactly this project and repository.
QCoro::Task<RivuRepositoryMaterializationDescriptor> PrimaryPreviewSource::authenticatedDescriptor(
    RivuRepositoryMaterializationDescriptor descriptor, RivuHostLaunchIdentity identity,
    RivuFoundationProject project, RivuRepository repository) const {
  std::string proof;
  try {
    proof = identity.hostProof();
  } catch (const Error&) {
    // A proof that cannot be produced is handled like an empty one, so both give the restart
    // message below.
    proof.clear();
  }
  if (proof.empty())
    throw PreviewStateError("This Mac launch predates host-proof enrollment and must restart.");
  const MintToken mint = platform().mintToken;
  if (!mint) throw PreviewStateError("The GitHub installation credential is unavailable.");
  RivuGitHubInstallationTokenRequest request{.hostId = identity.hostId(),
                                             .hostProof = std::move(proof),
                                             .hostSessionId = identity.sessionId(),
                                             .organizationId = project.organizationId,
                                             .projectId = project.id,
                                             .repositoryId = repository.id};
  const RivuGitHubInstallationToken token = co_await mint(std::move(request));
  // Checked after the await, against the time at which the token is about to be used.
  if (token.isExpiredAt(m_clock.now()))
    throw PreviewStateError("The GitHub installation credential already expired.");
  // HTTP Basic form of a GitHub installation token: the user name is the fixed "x-access-token"
  // and the token takes the password's place.
  co_return descriptor.withRemoteAuthorizationHeader("Authorization: Basic " +
                                                     base64Encode("x-access-token:" + token.token));
}

QCoro::Task<PrimaryPreviewSource::Source> PrimaryPreviewSource::resolvePrimarySource(
    RivuFoundationProject project, RivuRepository repository) const {
  const Layout layout = co_await resolvePrimaryLayout(project, repository);
  const Platform services = platform();
  // Only this copy receives the credential. layout.descriptor stays without it and is the one used
  // for everything after materialising.
  RivuRepositoryMaterializationDescriptor working = layout.descriptor;
  if (layout.githubConnected) {
    working =
        co_await authenticatedDescriptor(layout.descriptor, layout.identity, project, repository);
  }
  // Taken before the descriptor is moved away below; the failure path needs the header to remove
  // it from the message.
  const std::optional<std::string> header = working.remoteAuthorizationHeader();
  const RivuRepositoryOperationResult materialized =
      co_await services.orchestrator->materializeRepository(std::move(working));
  // Success without a revision is also a failure, since the code below dereferences it.
  if (!materialized.succeeded() || !materialized.revision()) {
    // The orchestrator's message may quote git, which may quote what it was given.
    throw PreviewStateError(
        withoutCredential(materialized.failureMessage().value_or(
                              "Trevix Rivu could not prepare the managed main preview lane."),
                          header));
  }
  const std::string revision = *materialized.revision();
  // Only for attached local repositories, and only when a tip gateway was supplied.
  if (!layout.githubConnected && services.tips)
    co_await services.tips->reconcile(layout.descriptor, revision, layout.identity, project.id);
  // A connected lane must stand on the revision the server recorded as its default tip. A blank
  // record skips the comparison. The lane has already been materialised when this fails.
  if (layout.githubConnected && hasText(project.defaultBranchRevision) &&
      text::trim(revision) != text::trim(*project.defaultBranchRevision))
    throw PreviewStateError("The managed main preview lane does not match the server default tip.");
  co_return Source{
      .hostId = layout.identity.hostId(),
      .projectDirectory = FoundationPrimaryPreviewCoordinator::resolveContainedProjectDirectory(
          layout.descriptor.mainLane().sourceDirectory(), project.pathInRepository),
      .revision = revision,
      .runtimeDirectory = runtimeDirectoryOf(layout.descriptor, project.id)};
}

// Unlike resolvePrimarySource, this does not materialise the lane and needs no credential: it
// pairs the known default revision with the declaration found in the lane's present folder.
QCoro::Task<PrimaryPreviewSource::DeclaredSource>
PrimaryPreviewSource::resolveExistingDeclaredPrimarySource(RivuFoundationProject project,
                                                           RivuRepository repository) const {
  const Layout layout = co_await resolvePrimaryLayout(project, repository);
  std::string revision;
  if (layout.githubConnected) {
    // For a connected repository the project record supplies the revision, and git is not asked.
    revision = normalizedRevision(project.defaultBranchRevision);
    if (!isObjectId(revision))
      throw PreviewStateError("The server default revision is unavailable.");
  } else {
    const std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator = platform().orchestrator;
    const RivuRepositoryOperationResult refreshed =
        co_await orchestrator->refreshObjectStore(layout.descriptor);
    revision = normalizedRevision(refreshed.revision());
    // An absent revision was normalised to empty text above, so this one test covers a failed
    // refresh, no revision and a malformed one.
    if (!refreshed.succeeded() || !isObjectId(revision)) {
      throw PreviewStateError(refreshed.failureMessage().value_or(
          "The managed local default revision is unavailable."));
    }
  }
  const std::string projectDirectory =
      FoundationPrimaryPreviewCoordinator::resolveContainedProjectDirectory(
          layout.descriptor.mainLane().sourceDirectory(), project.pathInRepository);
  RivuPreviewSurface surface =
      co_await readDeclaredPrimarySurface(project, projectDirectory, repository);
  co_return DeclaredSource{
      .source = {.hostId = layout.identity.hostId(),
                 .projectDirectory = projectDirectory,
                 .revision = revision,
                 .runtimeDirectory = runtimeDirectoryOf(layout.descriptor, project.id)},
      .surface = std::move(surface)};
}

QCoro::Task<RivuPreviewSurface> PrimaryPreviewSource::readDeclaredPrimarySurface(
    RivuFoundationProject project, std::string projectDirectory, RivuRepository repository) {
  std::optional<std::vector<RivuPreviewSurface>> declared;
  try {
    declared = co_await PreviewSurfaceManifestService().read(
        declarationRequest(project, projectDirectory, repository));
  } catch (const Error& error) {
    // Only broken rules of the declaration are translated. Other errors, such as a missing folder,
    // pass through with their own code.
    if (error.code() != PreviewSurfaceManifestService::kFormatError) throw;
    // This code stands for every broken rule, not just a wrong number of surfaces; the precise
    // sentence survives in the cause.
    throw RuntimeAdapterException("preview_surface_count_invalid",
                                  "The checked-in Preview declaration is invalid.",
                                  std::current_exception());
  }
  if (!declared || declared->empty())
    throw RuntimeAdapterException("preview_surface_missing",
                                  "The project does not declare a browser Preview.");
  // Guards the use of front() below and refuses a surface that is not for the browser.
  if (declared->size() != 1 || !declared->front().isBrowserSurface())
    throw RuntimeAdapterException("preview_surface_count_invalid",
                                  "The project must declare exactly one browser Preview.");
  co_return declared->front();
}

QCoro::Task<std::vector<RivuPreviewSurface>> PrimaryPreviewSource::resolveCandidateSurfaces(
    RivuRepositoryMaterializationDescriptor lane, RivuFoundationProject project,
    RivuRepository repository) {
  const std::string projectDirectory =
      FoundationPrimaryPreviewCoordinator::resolveContainedProjectDirectory(
          lane.mainLane().sourceDirectory(), project.pathInRepository);
  // The delivery read, so a browser page without a declaration fails here. Its format errors reach
  // the caller untranslated, unlike in readDeclaredPrimarySurface.
  std::optional<std::vector<RivuPreviewSurface>> declared =
      co_await PreviewSurfaceManifestService().readForDelivery(
          declarationRequest(project, projectDirectory, repository));
  if (!declared) co_return std::vector<RivuPreviewSurface>{};
  // Gives callers an order that depends only on the ids.
  std::sort(declared->begin(), declared->end(),
            [](const RivuPreviewSurface& a, const RivuPreviewSurface& b) { return a.id < b.id; });
  co_return std::move(*declared);
}

// True only on positive evidence: a valid default tip, and a git lookup there that succeeded and
// printed nothing. In every other case the answer is false, which therefore does not mean that a
// declaration exists.
QCoro::Task<bool> PrimaryPreviewSource::primaryPreviewUndeclared(RivuFoundationProject project,
                                                                 RivuRepository repository) const {
  const std::string tip = normalizedRevision(project.defaultBranchRevision);
  if (!isObjectId(tip)) co_return false;
  try {
    const Layout layout = co_await resolvePrimaryLayout(project, repository);
    std::string committed;
    // Rebuilds the folder in plain form for git: "apps//./web" gives "apps/web/" before the file
    // name, and "." or an empty path leaves the file name alone.
    for (const std::string& segment : text::split(project.pathInRepository, '/')) {
      if (segment.empty() || segment == ".") continue;
      committed += segment + "/";
    }
    committed += std::string(PreviewSurfaceManifestService::kFileName);
    const std::shared_ptr<RivuPlatformCommandRunner> runner = platform().runner;
    // Asks about the commit rather than the checkout, so an uncommitted declaration in the lane
    // does not count.
    const RivuPlatformCommandResult listed = co_await runner->run(
        RivuGitCommandBuilder::inspectRevisionPath(layout.descriptor, committed, tip));
    co_return listed.succeeded() && listed.standardOutput.empty();
  } catch (...) {
    // A missing attachment, an absent identity or a runner error proves nothing about the commit,
    // so none of them may report the preview as undeclared.
    co_return false;
  }
}

}  // namespace trevix
