// The first step of a claim: this Mac's pending local integration records are settled with the
// backend, so that main never carries an integration the backend does not know of, and the runs
// whose integration still needs this Mac are the only ones it claims.

#include "agents/runs/foundation_run_scheduler.h"

#include "agents/runs/foundation_local_integration_recovery_service.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"

#include <utility>

namespace trevix {

namespace {

bool present(const std::optional<std::string>& value) {
  return value && !text::trim(*value).empty();
}

Value optionalText(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(nullptr);
}

}  // namespace

QCoro::Task<std::optional<std::set<std::string>>>
FoundationRunScheduler::settlePendingLocalIntegrations(RivuHostLaunchIdentity identity) {
  const auto self = shared_from_this();
  const auto store = std::make_shared<FoundationPendingLocalIntegrationStoreImpl>();
  const FoundationPendingLocalIntegrationListing listing = store->pendingRecordListing(identity);
  if (admissionPaused) co_return std::nullopt;

  std::map<std::string, FoundationRunContext> contexts;
  for (FoundationRunContext& context : m_catalog->contexts()) {
    contexts.emplace(context.run.id, std::move(context));
  }
  // A broken record (corrupt, foreign, conflicting) stays where it is for a person to look at;
  // it holds back its own run and every local integration of its repository, nothing else.
  std::set<std::string> heldBackRuns;
  std::set<std::string> heldBackRepositories;
  for (const FoundationPendingLocalIntegrationFailure& failure : listing.failures) {
    heldBackRuns.insert(failure.runId);
    const auto context = contexts.find(failure.runId);
    if (context != contexts.end()) heldBackRepositories.insert(context->second.repository.id);
    if (m_brokenPendingRecordsLogged.insert(failure.file.string()).second) {
      m_inputs.log->failure(
          "Trevix Rivu held back the local integration recovery record " + failure.file.string(),
          failure.error);
    }
  }
  std::set<std::string> recoveryRuns;
  std::vector<FoundationPendingLocalIntegration> changed;
  for (const FoundationPendingLocalIntegration& record : listing.records) {
    if (heldBackRepositories.contains(record.repositoryId)) heldBackRuns.insert(record.runId);
  }
  for (auto& [runId, held] : m_runs) held.heldBackForRecovery = false;
  for (const std::string& runId : heldBackRuns) m_runs.slot(runId).heldBackForRecovery = true;
  for (const FoundationPendingLocalIntegration& record : listing.records) {
    if (m_runs.isActive(record.runId) || heldBackRuns.contains(record.runId)) continue;
    if (const RivuRun* run = catalogRun(record.runId)) {
      // The backend already holds this exact integration: nothing is left to settle here.
      const bool recorded = present(run->mergeRecordId) && present(run->defaultBranchTipRecordId) &&
                            run->publicationCommitSha == record.integratedRevision &&
                            run->localIntegrationAuthorizationId == record.authorizationId;
      if (recorded) continue;
    }
    recoveryRuns.insert(record.runId);
    const auto context = contexts.find(record.runId);
    const std::optional<std::string> mergeRecordId =
        context == contexts.end() ? std::nullopt : context->second.run.mergeRecordId;
    const std::optional<std::string> managedRevision =
        context == contexts.end() ? std::nullopt
                                  : context->second.repository.localManagedDefaultBranchRevision;
    const std::string signature =
        Value::array({record.authorizationId, optionalText(record.integratedRevision),
                      optionalText(mergeRecordId), optionalText(managedRevision)})
            .dump();
    std::optional<std::string>& handed = m_runs.slot(record.runId).pendingIntegrationSignature;
    if (handed == signature) continue;
    handed = signature;
    changed.push_back(record);
  }
  if (admissionPaused) co_return std::nullopt;
  if (changed.empty()) co_return recoveryRuns;

  const FoundationLocalIntegrationRecoveryService service(
      FoundationLocalIntegrationRecoveryService::Services{
          .hostGateway = m_inputs.hostGateway,
          .attachments = m_inputs.repositoryAttachments,
          .workspaceStorage = m_inputs.workspaceStorage,
          .orchestrator = m_inputs.orchestrator,
          .store = store,
          .runner = m_inputs.runner});
  QCoro::Task<std::set<std::string>> reconciling = service.reconcile(identity, changed);
  const std::set<std::string> waiting = co_await std::move(reconciling);
  for (const FoundationPendingLocalIntegration& record : changed) {
    if (!waiting.contains(record.runId)) recoveryRuns.erase(record.runId);
  }
  if (admissionPaused || m_disposed) co_return std::nullopt;
  co_return recoveryRuns;
}

}  // namespace trevix
