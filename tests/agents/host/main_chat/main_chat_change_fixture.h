/*
 * Builds everything a FoundationActiveMainChatChange needs and lets a test run one to its end. A
 * test makes a context and a lease, may commit a candidate on the prepared lane, and hands both to
 * collaborators(). The change's steps then reach the scripted backend, which notes them and
 * answers from functions that the test has set. The crashing journal shares the backend's crashed
 * flag, so a stop at one journal state silences the later steps as well. The fixture owns the
 * shared parts, and a second change built on them meets the files and records the first one left
 * behind.
 */
#pragma once

// What the Main Chat change and scheduler tests share: real git in a temporary home (a bare
// remote and an attached checkout), the real repository service, journal and build slot, and a
// conversation gateway scripted per test that plays the backend. Once the scripted backend is
// told the host crashed, it refuses every call without recording it, as a backend that never
// hears from a stopped host.

#include "agents/host/main_chat/foundation_active_main_chat_change.h"
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/host/main_chat/foundation_main_chat_repository_service.h"
#include "agents/support/fake_agent_client.h"
#include "agents/support/unscripted_conversation_gateway.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_build_slot.h"
#include "base/log.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "support/source_fixture.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace trevix::test {

// The same instant at which the fixture's clock starts, so a new generation is neither older nor
// younger than the present until a test moves the clock.
inline constexpr const char* kMainChatCreated = "2026-03-01T00:00:00.000Z";

// The gateway methods are const, which is why the records are mutable. A method that records its
// argument does so before it calls the test's function, so a step which that function refuses by
// throwing is still on record.
class ScriptedMainChatBackend : public UnscriptedProjectConversationGateway {
 public:
  // ---- what the test scripts ----
  std::function<std::optional<RivuMainChatLaneLease>(const std::string& projectId,
                                                     std::optional<std::string> stopGeneration)>
      onClaim;
  // When this is not set, a renewal hands back the lease just as it came.
  std::function<RivuMainChatLaneLease(RivuMainChatLaneLease)> onRenew;
  std::function<void(const RivuMainChatCheckpoint&)> onCheckpoint;
  // The attempt counts from 1 over all releases this backend has seen, so a function can throw on
  // the first and accept the second.
  std::function<void(int attempt)> onRelease;
  // This one, the merge completion and the two discard functions are called without a check. A
  // test that gets that far must set them, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<RivuMainChatMergeIntegrationResult(const RivuMainChatMergeIntegrationRequest&,
                                                   const RivuMainChatLaneLease&)>
      onIntegrate;
  std::function<RivuMainChatMergeCompletion(const RivuMainChatMergeCompletionRequest&)>
      onCompleteMerge;
  std::function<RivuMainChatDiscardPreparation(const RivuMainChatLaneLease&)> onPrepareDiscard;
  std::function<RivuMainChatDiscardCompletion(const RivuMainChatDiscardCompletionRequest&,
                                              const RivuMainChatLaneLease&)>
      onCompleteDiscard;

  // ---- what the backend saw ----
  mutable std::vector<std::string> calls;
  mutable std::vector<std::string> releaseReasons;
  mutable std::vector<std::string> failMessages;
  mutable std::vector<std::string> rollbackKeys;
  mutable std::vector<RivuMainChatCheckpoint> checkpoints;
  mutable std::vector<RivuMainChatPullRequest> pullRequests;
  mutable std::vector<RivuMainChatMergeCompletionRequest> mergeCompletions;
  // Live turns are kept here alone and do not appear in `calls`.
  mutable std::vector<RivuProjectConversationLiveTurn> liveTurns;
  // Set by CrashingMainChatJournal, and nothing in the backend sets it back. A test that goes on
  // with a restarted host on the same backend has to clear it first.
  mutable bool crashed = false;

  mutable std::map<std::string, StreamController<std::optional<RivuMainChatLane>>> lanes;
  // One controller serves every project and generation id, so whatever a test sends here goes to
  // all who listen, unlike the lanes, which are kept apart by project.
  StreamController<std::optional<RivuMainChatGeneration>> generation{StreamKind::Broadcast};

  // Takes the short names given to enter(), such as "claim", and not the names of the gateway
  // methods.
  std::size_t count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  // Counts projects whose lane is listened to, not single subscriptions: two listeners on one
  // project still add 1.
  std::size_t laneListeners() const {
    return static_cast<std::size_t>(std::count_if(
        lanes.begin(), lanes.end(), [](const auto& entry) { return entry.second.hasListener(); }));
  }

  Stream<std::optional<RivuMainChatLane>> observeMainChatLane(
      std::string_view, std::string_view projectId) const override {
    // try_emplace leaves an existing entry alone, so a controller that the test has made and
    // filled beforehand is the one observed here.
    auto [entry, inserted] = lanes.try_emplace(std::string(projectId), StreamKind::ReplayLast);
    return entry->second.stream();
  }
  Stream<std::optional<RivuMainChatGeneration>> observeMainChatGeneration(
      std::string_view, std::string_view, std::string_view) const override {
    return generation.stream();
  }
  QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity, std::string, std::string projectId,
      std::optional<std::string> stopGeneration, std::optional<std::int64_t>) const override {
    enter("claim");
    // Without a function the answer is an empty lease, meaning there is nothing to claim. The
    // attempt has been noted all the same.
    co_return onClaim ? onClaim(projectId, stopGeneration) : std::nullopt;
  }
  QCoro::Task<RivuMainChatLaneLease> renewMainChatChange(
      RivuHostLaunchIdentity, RivuMainChatLaneLease lease) const override {
    enter("renew");
    co_return onRenew ? onRenew(std::move(lease)) : lease;
  }
  QCoro::Task<void> releaseMainChatChange(RivuHostLaunchIdentity, RivuMainChatLaneLease,
                                          std::string reason) const override {
    enter("release");
    releaseReasons.push_back(reason);
    // The size is read after the reason was added, which is why the first release is attempt 1.
    if (onRelease) onRelease(static_cast<int>(releaseReasons.size()));
    co_return;
  }
  QCoro::Task<RivuMainChatGeneration> failMainChatChange(std::string, std::string message,
                                                         RivuHostLaunchIdentity,
                                                         RivuMainChatLaneLease) const override {
    enter("fail");
    failMessages.push_back(message);
    // The answer is a blank generation, so tests look at failMessages for what was reported and
    // not at the result.
    co_return RivuMainChatGeneration{};
  }
  QCoro::Task<RivuMainChatGeneration> recordMainChatCheckpoint(
      RivuMainChatCheckpoint checkpoint, RivuHostLaunchIdentity,
      RivuMainChatLaneLease) const override {
    enter("recordCheckpoint");
    checkpoints.push_back(checkpoint);
    // The checkpoint is already kept when this runs. A function that throws here can play a
    // backend that stored the step but whose answer never arrived.
    if (onCheckpoint) onCheckpoint(checkpoint);
    co_return RivuMainChatGeneration{};
  }
  QCoro::Task<RivuMainChatGeneration> recordMainChatPullRequest(
      std::string, RivuHostLaunchIdentity, RivuMainChatLaneLease,
      RivuMainChatPullRequest pullRequest) const override {
    enter("recordPullRequest");
    pullRequests.push_back(pullRequest);
    co_return RivuMainChatGeneration{};
  }
  QCoro::Task<RivuMainChatMergeIntegrationResult> integrateMainChatMerge(
      RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity,
      RivuMainChatLaneLease lease) const override {
    enter("integrate");
    co_return onIntegrate(request, lease);
  }
  QCoro::Task<RivuMainChatMergeCompletion> completeMainChatMerge(
      RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity,
      RivuMainChatLaneLease) const override {
    enter("completeMerge");
    mergeCompletions.push_back(request);
    co_return onCompleteMerge(request);
  }
  QCoro::Task<RivuMainChatLocalIntegrationRollback> rollbackMainChatLocalIntegration(
      std::string key, RivuHostLaunchIdentity, RivuMainChatLaneLease, std::string,
      std::string) const override {
    // The recorded name differs from the method's, so tests have to count "acknowledgeRollback".
    enter("acknowledgeRollback");
    rollbackKeys.push_back(key);
    co_return RivuMainChatLocalIntegrationRollback{};
  }
  QCoro::Task<RivuMainChatDiscardPreparation> prepareMainChatDiscard(
      std::string, RivuHostLaunchIdentity, RivuMainChatLaneLease lease) const override {
    enter("prepareDiscard");
    co_return onPrepareDiscard(lease);
  }
  QCoro::Task<RivuMainChatDiscardCompletion> completeMainChatDiscard(
      RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity,
      RivuMainChatLaneLease lease) const override {
    enter("completeDiscard");
    co_return onCompleteDiscard(request, lease);
  }
  QCoro::Task<void> streamSourceTurn(std::int64_t, std::int64_t, RivuHostLaunchIdentity,
                                     RivuProjectConversationLiveTurn turn) const override {
    // Checks the flag itself instead of using enter(), so that streamed turns do not change the
    // order or number of the recorded steps.
    if (crashed) throw std::runtime_error("the host is stopped");
    liveTurns.push_back(turn);
    co_return;
  }

 private:
  // Has to come first in every step. Were arguments stored before it, a stopped host would still
  // leave traces in the other records.
  void enter(const std::string& call) const {
    if (crashed) throw std::runtime_error("the host is stopped");
    calls.push_back(call);
  }
};

inline RivuFoundationException mainChatRejection(const std::string& code) {
  return RivuFoundationException(code, "mainChat", "The backend refused the Main Chat step.");
}

// The real journal, which stops the host at a chosen state: before writing it (the step that
// came before it already ran) or right after writing it. With a scripted backend the backend then
// hears nothing more; with a real one the stop reads as a lost lease, so that the change makes no
// further backend step either.
class CrashingMainChatJournal final : public FoundationMainChatLocalIntegrationStore {
 public:
  // The backend is not owned and must outlive the journal. A null pointer selects the other way of
  // stopping, by a rejection.
  CrashingMainChatJournal(std::shared_ptr<const FoundationMainChatLocalIntegrationStore> inner,
                          ScriptedMainChatBackend* backend)
      : m_inner(std::move(inner)), m_backend(backend) {}

  // Compared with the state of each record written. A setting is not used up when it matches, so a
  // journal that is used again after the stop will stop at that state again unless it is cleared.
  std::string stopBeforeWriting;
  std::string stopAfterWriting;

  void write(const std::string& root,
             const FoundationPendingMainChatLocalIntegration& record) const override {
    // Stopping here leaves on disk the earlier record, or none, so a recovery must cope with a
    // step that was done but never noted.
    if (record.state == stopBeforeWriting) stop();
    m_inner->write(root, record);
    // Stopping here leaves the new state on disk, while nothing that would follow the write has
    // been done.
    if (record.state == stopAfterWriting) stop();
  }
  // Reading, removing and listing go straight through; only write() can stop the host.
  std::optional<FoundationPendingMainChatLocalIntegration> read(
      const std::string& root, const std::string& generationId, const std::string& organizationId,
      const std::string& projectId) const override {
    return m_inner->read(root, generationId, organizationId, projectId);
  }
  void remove(const std::string& root,
              const FoundationPendingMainChatLocalIntegration& record) const override {
    m_inner->remove(root, record);
  }
  std::vector<FoundationPendingMainChatLocalIntegration> pendingRecords(
      const RivuHostLaunchIdentity& identity) const override {
    return m_inner->pendingRecords(identity);
  }

 private:
  [[noreturn]] void stop() const {
    if (!m_backend) throw mainChatRejection("aborted");
    // The flag goes up before the throw, so that whatever the change tries while it handles the
    // failure, a release for example, is refused too.
    m_backend->crashed = true;
    throw std::runtime_error("the host stopped");
  }

  std::shared_ptr<const FoundationMainChatLocalIntegrationStore> m_inner;
  ScriptedMainChatBackend* m_backend;
};

// A project of "org-1" on the local repository "repo-1" (an attached checkout); with a remote,
// the GitHub repository whose remote is that address.
inline FoundationMainChatContext mainChatContext(const std::string& projectId,
                                                 const std::string& remote = {}) {
  FoundationMainChatContext context;
  context.project.id = projectId;
  context.project.organizationId = "org-1";
  context.project.repositoryId = "repo-1";
  context.project.name = "Garden";
  context.repository.id = "repo-1";
  context.repository.organizationId = "org-1";
  if (remote.empty()) {
    // The local form leaves the remote address and the provider ids unset, so it depends on an
    // attachment for org-1 and repo-1 to be usable.
    context.repository.sourceControlProvider = "local";
  } else {
    // The provider keeps its default on this path. The address is taken as given, so a path on
    // disk works as well.
    context.repository.remoteUrl = remote;
    context.repository.providerRepositoryId = "123456";
    context.repository.providerInstallationId = "42";
  }
  return context;
}

// Writes one file on the prepared lane and checkpoints it: the candidate of `generationId`.
inline RivuMainChatCheckpoint commitMainChatCandidate(RivuGitRepositoryOrchestrator& orchestrator,
                                                      const FoundationPreparedMainChatChange& prepared,
                                                      const RivuHostLaunchIdentity& identity,
                                                      const std::string& generationId,
                                                      const std::string& harvest = "tomatoes\n") {
  // The file is always garden.txt, so two candidates with different harvests change the same path.
  writeFile(std::filesystem::path(prepared.projectDirectory) / "garden.txt", harvest);
  // The expected state is the one that prepare() returned, so nothing else should have moved the
  // lane since. With push off the candidate stays in the local repository, and the wait ends after
  // 60 seconds.
  const RivuMainChatLaneResult result =
      runTask(orchestrator.checkpointMainChatLane(MainChatCheckpointRequest{
                  .descriptor = prepared.descriptor,
                  .expectedState = prepared.laneState,
                  .launchIdentity = identity,
                  .laneDescriptor = prepared.laneDescriptor,
                  .message = "candidate",
                  .push = false,
              }),
              std::chrono::seconds(60));
  // Success alone is not enough, as the result can come without a checkpoint. Throwing here stops
  // the test where the cause is, not at a later read of an empty value.
  if (!result.succeeded() || !result.result().checkpoint()) {
    throw std::runtime_error("the candidate was not checkpointed");
  }
  const RivuRepositoryCheckpoint& made = *result.result().checkpoint();
  RivuMainChatCheckpoint checkpoint;
  checkpoint.id = made.id();
  checkpoint.generationId = generationId;
  // Cuts off the 11 characters of the prefix: refs/heads/trevix/main-chat/project-1/gen-1 becomes
  // trevix/main-chat/project-1/gen-1. The prefix is not compared, so the ref has to be a branch.
  checkpoint.branch = made.revisionRef().substr(std::string_view("refs/heads/").size());
  checkpoint.commitSha = made.revision();
  checkpoint.baseCommitSha = made.baseRevision();
  checkpoint.message = "Grew the garden.";
  checkpoint.createdAtIso8601 = made.createdAt().toIso8601();
  return checkpoint;
}

class MainChatChangeFixture : public SourceFixture {
 public:
  // The merge completion that preallocates "gen-2" at `mainLaneRevision`.
  static RivuMainChatMergeCompletion completionFor(const std::string& mainLaneRevision);

 protected:
  MainChatChangeFixture() {
    git(temp.path(), {"init", "--quiet", "--bare", "--initial-branch=main", server().string()});
    const std::filesystem::path seed = workTree("seed");
    git(seed, {"push", "--quiet", server().string(), "main"});
    // The tip of the server's main, which authorizedLease() later names as the current default
    // branch revision.
    initialRevision = git(seed, {"rev-parse", "HEAD"});
  }

  std::filesystem::path server() const { return temp / "server.git"; }

  // Makes a new service on each call. What one call has to leave for the next is therefore in the
  // shared orchestrator, the attachments or the files, not in the service.
  std::shared_ptr<FoundationMainChatRepositoryService> repositoryService() {
    return std::make_shared<FoundationMainChatRepositoryService>(
        FoundationMainChatRepositoryService::Services{
            .repositoryAttachments = attachments,
            .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
            .orchestrator = orchestrator,
            .tipGateway = nullptr,
            .runner = runner,
            .mintToken = [](RivuGitHubInstallationTokenRequest request)
                -> QCoro::Task<RivuGitHubInstallationToken> {
              // The expiry is fixed at one hour after the clock's start, so a test that moves the
              // clock to 01:00 or beyond gets tokens that have run out.
              co_return RivuGitHubInstallationToken{.repositoryId = request.repositoryId,
                                                    .token = "ghs_installationToken",
                                                    .expiresAtIso8601 = "2026-03-01T01:00:00.000Z"};
            }},
        identity, clock);
  }

  // Several projects can use the one checkout. It is cloned and attached on the first call, and
  // after that only the project id in the context differs.
  FoundationMainChatContext attachedContext(const std::string& projectId = "project-1") {
    const std::filesystem::path checkout = temp / "checkout";
    if (!std::filesystem::exists(checkout)) {
      git(temp.path(), {"clone", "--quiet", server().string(), checkout.string()});
      // The storage key depends on the path's text, so the same canonical spelling goes into the
      // attachment and the key.
      const std::string path = canonical(checkout);
      await(attachments->attach(RivuLocalRepositoryAttachment{
          .organizationId = "org-1",
          .repositoryId = "repo-1",
          .repositoryName = "checkout",
          .checkoutPath = path,
          .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path),
      }));
    }
    return mainChatContext(projectId);
  }

  // A GitHub repository whose remote is the bare repository on disk.
  FoundationMainChatContext remoteContext() const {
    return mainChatContext("project-1", server().string());
  }

  static RivuMainChatGeneration generationNamed(const std::string& id,
                                                const std::string& projectId = "project-1") {
    RivuMainChatGeneration generation;
    generation.id = id;
    generation.organizationId = "org-1";
    generation.projectId = projectId;
    generation.createdAtIso8601 = kMainChatCreated;
    generation.updatedAtIso8601 = kMainChatCreated;
    return generation;
  }

  // The host and session ids come from the fixture's identity, so the lease belongs to the same
  // host that the service and the change act for.
  RivuMainChatLaneLease leaseOf(RivuMainChatGeneration generation) const {
    RivuMainChatLaneLease lease;
    lease.organizationId = "org-1";
    // The project follows the generation, so naming another project in generationNamed() is enough
    // to get a matching lease.
    lease.projectId = generation.projectId;
    lease.repositoryId = "repo-1";
    lease.pathInRepository = ".";
    lease.conversationId = "conversation-1";
    lease.laneId = "project";
    lease.generationId = generation.id;
    lease.scopeRevision = 1;
    lease.sourceMessageIds = {"message-1"};
    lease.agentBackend = "codex";
    lease.workTier = "standard";
    lease.hostId = identity.hostId();
    lease.sessionId = identity.sessionId();
    lease.fence = 3;
    // Moved in last, because the lines above still read its id and project.
    lease.generation = std::move(generation);
    return lease;
  }

  // A candidate for `lease`: one commit on the generation's lane, checkpointed by the test.
  RivuMainChatCheckpoint candidateCommit(const FoundationMainChatContext& context,
                                         const RivuMainChatLaneLease& lease) {
    // The temporary service lives until the whole expression is done, and await() is part of it,
    // so the task does not outlive its service.
    const FoundationPreparedMainChatChange prepared =
        await(repositoryService()->prepare(context, lease));
    return commitMainChatCandidate(*orchestrator, prepared, identity, lease.generationId);
  }

  // The lease of a generation whose candidate the backend authorized this host to integrate.
  RivuMainChatLaneLease authorizedLease(const FoundationMainChatContext& context) {
    RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1", context.project.id));
    // The candidate has to be committed while the lease is still a plain one, since the
    // authorization below is filled from the commit it produces.
    const RivuMainChatCheckpoint candidate = candidateCommit(context, lease);
    // The status stands both in the lease and in its generation, and the two are set together so
    // that they agree.
    lease.status = RivuMainChatChangeStatus::localIntegrationAuthorized;
    lease.generation.status = RivuMainChatChangeStatus::localIntegrationAuthorized;
    lease.generation.latestCheckpoint = std::make_shared<RivuMainChatCheckpoint>(candidate);
    // The checkpoint id and both revisions repeat the candidate's values and must match the
    // checkpoint set just above. The default branch revision holds only while main on the server
    // is untouched; a test that pushes to main afterwards makes it out of date.
    lease.localIntegrationAuthorization = RivuMainChatLocalIntegrationAuthorization{
        .authorizationId = "auth-1",
        .candidateReadyId = "ready-1",
        .checkpointId = candidate.id,
        .candidateRevision = candidate.commitSha,
        .candidateBaseRevision = candidate.baseCommitSha,
        .currentDefaultBranchRevision = initialRevision,
        .commitMessage = "Merge the garden",
        .commitTimestampIso8601 = kMainChatCreated,
    };
    return lease;
  }

  // A backend that accepts a local integration and preallocates the next generation.
  void acceptIntegrations() {
    backend->onIntegrate = [](const RivuMainChatMergeIntegrationRequest& request,
                              const RivuMainChatLaneLease& lease) {
      // Gives back the revisions that were reported, so the change reads its own merge as the
      // accepted one. A revision missing from the request comes back as an empty string.
      return RivuMainChatMergeIntegrationResult{
          .generationId = lease.generationId,
          .scopeRevision = lease.scopeRevision,
          .mergeRecordId = "merge-1",
          .integratedRevision = request.integratedRevision.value_or(""),
          .mainLaneRevision = request.mainLaneRevision.value_or(""),
      };
    };
    backend->onCompleteMerge = [](const RivuMainChatMergeCompletionRequest& request) {
      // The next generation starts from the main lane revision in the request, as a backend would
      // do that trusts the host's report.
      return completionFor(request.mainLaneRevision);
    };
  }

  // Without a store the fixture's own journal is used; a test passes a CrashingMainChatJournal
  // here to stop the change. Two changes made in turn share the backend, orchestrator and build
  // slot, which is how a restart is played.
  FoundationActiveMainChatChange::Collaborators collaborators(
      FoundationMainChatContext context, RivuMainChatLaneLease lease,
      std::shared_ptr<const FoundationMainChatLocalIntegrationStore> store = nullptr) {
    return FoundationActiveMainChatChange::Collaborators{
        .client = client,
        .context = std::move(context),
        .conversations = backend,
        .identity = identity,
        .lease = std::move(lease),
        .journal = store ? std::move(store) : journal,
        .runtimePublisher =
            [this](std::optional<RivuProjectConversationLiveTurn> turn) {
              // Empty values are kept too, so a test can see when the local turn was cleared. The
              // lambda holds `this`, so the fixture must outlive the change.
              localRuntime.push_back(turn);
            },
        .preview = preview,
        .repositories = repositoryService(),
        .orchestrator = orchestrator,
        .buildSlot = buildSlot,
        .log = log,
        .clock = &clock,
        .codeHost = {},
    };
  }

  void runToEnd(const std::shared_ptr<FoundationActiveMainChatChange>& change) {
    // start() gives a future while await() is handed a task, so a small coroutine turns one into
    // the other. The future is passed as an argument and not captured, which keeps it in the
    // coroutine's own frame.
    await([](Future<> execution) -> QCoro::Task<void> { co_await execution; }(change->start()));
  }

  std::string defaultRevision(const FoundationPreparedMainChatChange& prepared) {
    // Asks a new service, so the answer does not rest on anything the change's own service may
    // have remembered.
    return await(repositoryService()->refreshDefaultRevision(prepared));
  }

  std::vector<std::string> logLines() const { return sink->lines(); }

  ManualClock clock{*parseIso8601("2026-03-01T00:00:00.000Z")};
  RivuHostLaunchIdentity identity{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                  "7c9e6679-7425-40de-944b-e07fc1f90ae7", "proof-1"};
  std::string initialRevision;
  // Takes the runner and the clock by their objects and not by shared pointer, so the clock has to
  // be declared before it.
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration::zero());
  std::shared_ptr<ScriptedMainChatBackend> backend = std::make_shared<ScriptedMainChatBackend>();
  // Receives the log as a plain pointer, so `log` has to be declared earlier and must live longer
  // than any use of the journal.
  std::shared_ptr<const FoundationMainChatLocalIntegrationStore> journal =
      std::make_shared<FoundationMainChatLocalIntegrationStoreImpl>(log.get());
  // The slot's directory lies in the test's own temporary home, so tests running side by side do
  // not wait for each other's builds.
  std::shared_ptr<FoundationBuildSlot> buildSlot =
      std::make_shared<FoundationBuildSlot>(clock, temp / "build");
  std::shared_ptr<AgentPreviewAccess> preview = std::make_shared<NoAgentPreviewAccess>();
  std::shared_ptr<FakeAgentClient> client = std::make_shared<FakeAgentClient>("codex", clock);
  std::vector<std::optional<RivuProjectConversationLiveTurn>> localRuntime;
};

inline RivuMainChatMergeCompletion MainChatChangeFixture::completionFor(
    const std::string& mainLaneRevision) {
  // The ids are fixed, so this completion fits only a lease of gen-1 in project-1; for another
  // project or generation a test has to build its own.
  RivuMainChatGeneration next = generationNamed("gen-2");
  next.previousGenerationId = "gen-1";
  next.preallocatedNextGeneration = true;
  // Base and head are the same because the new generation starts on the merged main with no
  // commits of its own.
  next.baseRevision = mainLaneRevision;
  next.headRevision = mainLaneRevision;
  next.branch = "trevix/main-chat/project-1/gen-2";
  return RivuMainChatMergeCompletion{
      .mainLaneRevision = mainLaneRevision, .nextGenerationId = "gen-2", .nextGeneration = next};
}

}  // namespace trevix::test
