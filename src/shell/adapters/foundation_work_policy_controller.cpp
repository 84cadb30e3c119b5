/*
 * Follows an organization's merge policy from the gateway's stream and saves changes so that
 * listeners see the expected result before the server answers. The policy manager holds the value:
 * the stream reconciles it, and predictSave hands it a prediction together with the commit. Plain
 * policy saves and consent decisions both take their idempotency key from saveFor and then go
 * through predictSave. No save starts before a first policy has arrived, which is why
 * ensureAutomaticMerging and consentToAsk wait for one. Code that resumes after a wait reaches the
 * controller through a weak guard, since it may be gone by then.
 */
#include "shell/adapters/foundation_work_policy_controller.h"

#include "base/async/launch.h"
#include "base/enum_names.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

using PolicyValue = std::optional<RivuOrganizationWorkPolicy>;

// Rethrows the error to sort it by type: a gateway error brings its own message, anything else
// gets the general text. Stream failures use this as well as failed saves.
std::string workPolicyErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& e) {
    return e.message();
  } catch (...) {
    return FoundationWorkPolicyController::kCouldNotSave;
  }
}

// A policy that names no ticket policy counts as automatic, here and wherever two policies are
// compared.
RivuMergePolicy ticketPolicyOf(const RivuOrganizationWorkPolicy& policy) {
  return policy.ticketMergePolicy.value_or(RivuMergePolicy::automatic);
}

// None means that no consent is recorded, so two policies without one compare as equal when a save
// is confirmed.
std::optional<RivuAutomaticMergeConsentStatus> consentStatusOf(
    const RivuOrganizationWorkPolicy& policy) {
  if (!policy.automaticMergeConsent) return std::nullopt;
  return policy.automaticMergeConsent->status;
}

}  // namespace

// Compares only what was asked for. The time and the idempotency key are left out because saveFor
// assigns them later, and a repeated request has to match without them.
bool FoundationWorkPolicyController::Save::sameRequest(const Save& other) const {
  return decision == other.decision && consentVersion == other.consentVersion &&
         mainChatQuickFixMergePolicy == other.mainChatQuickFixMergePolicy &&
         ticketMergePolicy == other.ticketMergePolicy;
}

std::shared_ptr<FoundationWorkPolicyController> FoundationWorkPolicyController::create(
    std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway, std::string organizationId,
    Clock& clock) {
  std::shared_ptr<FoundationWorkPolicyController> controller(new FoundationWorkPolicyController(
      std::move(foundationGateway), std::move(organizationId), clock));
  // Needs weak_from_this(), which is empty until a shared pointer owns the object, so this cannot
  // move into the constructor.
  controller->subscribe();
  return controller;
}

FoundationWorkPolicyController::FoundationWorkPolicyController(
    std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway, std::string organizationId,
    Clock& clock)
    : m_foundationGateway(std::move(foundationGateway)),
      m_organizationId(std::move(organizationId)),
      m_clock(&clock) {
  // The manager is a member: its listener goes with it.
  m_managerListener = m_policyManager.addListener([this] { notifyListeners(); });
}

FoundationWorkPolicyController::~FoundationWorkPolicyController() {
  dispose();
}

void FoundationWorkPolicyController::subscribe() {
  // The callbacks hold the controller weakly, so the subscription does not keep it alive, and
  // events that come after disposal are dropped.
  const std::weak_ptr<FoundationWorkPolicyController> weak = weak_from_this();
  m_policySubscription = m_foundationGateway->observeOrganizationWorkPolicy(m_organizationId)
                             .listen(
                                 [weak](const RivuOrganizationWorkPolicy& policy) {
                                   if (const auto self = weak.lock(); self && !self->isDisposed()) {
                                     self->reconcilePolicy(policy);
                                   }
                                 },
                                 [weak](std::exception_ptr error) {
                                   if (const auto self = weak.lock(); self && !self->isDisposed()) {
                                     self->handleStreamError(std::move(error));
                                   }
                                 });
}

void FoundationWorkPolicyController::reconcilePolicy(RivuOrganizationWorkPolicy policy) {
  // The value goes in before the waiters are released, so they find a policy when they resume.
  m_policyManager.reconcile(std::move(policy));
  if (m_initialPolicy) m_initialPolicy->tryComplete();
}

void FoundationWorkPolicyController::handleStreamError(std::exception_ptr error) {
  m_errorMessage = workPolicyErrorText(error);
  // A failed first load releases the waiters too. They resume without a policy, and
  // requirePolicy() then throws instead of the wait lasting for good.
  if (m_initialPolicy) m_initialPolicy->tryComplete();
  notifyListeners();
}

// Also automatic while no policy has arrived, so this reading alone does not show that anyone
// consented. Use trustsRequestedChanges() for that.
RivuMergePolicy FoundationWorkPolicyController::ticketMergePolicy() const {
  const PolicyValue current = policy();
  return current ? ticketPolicyOf(*current) : RivuMergePolicy::automatic;
}

RivuMergePolicy FoundationWorkPolicyController::mainChatQuickFixMergePolicy() const {
  const PolicyValue current = policy();
  return current ? current->resolvedMainChatQuickFixMergePolicy() : RivuMergePolicy::automatic;
}

// True only with a current consent and both policies on automatic. With a current consent, an
// unset ticket policy and quick fixes on review, the ticket policy counts as automatic but the
// result is false.
bool FoundationWorkPolicyController::trustsRequestedChanges() const {
  const PolicyValue current = policy();
  return current && current->hasCurrentAutomaticMergeConsent() &&
         ticketPolicyOf(*current) == RivuMergePolicy::automatic &&
         current->resolvedMainChatQuickFixMergePolicy() == RivuMergePolicy::automatic;
}

// Returns at once if there is a policy, an error or the controller is disposed. Its return does
// not prove that a policy exists, so callers still go through requirePolicy().
QCoro::Task<void> FoundationWorkPolicyController::waitForInitialPolicy() {
  if (policy() || m_errorMessage || isDisposed()) co_return;
  if (!m_initialPolicy) m_initialPolicy.emplace();
  // Later callers share the completer made by the first. Waiting on a local future means that
  // nothing of the controller is touched after the wait.
  const Future<> first = m_initialPolicy->future();
  co_await first;
}

RivuOrganizationWorkPolicy FoundationWorkPolicyController::requirePolicy() const {
  PolicyValue current = policy();
  if (!current) throw PlatformStateError(kStillLoading);
  return std::move(*current);
}

// Overlapping calls share one preparation: a second call made while the first still waits joins it
// and starts no second save. A failure reaches each caller that waits on it.
QCoro::Task<void> FoundationWorkPolicyController::ensureAutomaticMerging() {
  if (m_automaticMergingPreparation && !m_automaticMergingPreparation->isDone()) {
    const Future<> running = *m_automaticMergingPreparation;
    co_await running;
    co_return;
  }
  const Future<> preparation = toFuture(prepareAutomaticMerging());
  // Work that finished without suspending is not stored, as there is nothing left for another call
  // to join.
  if (!preparation.isDone()) {
    m_automaticMergingPreparation = preparation;
    const std::weak_ptr<FoundationWorkPolicyController> weak = weak_from_this();
    preparation.whenDone([weak, preparation] {
      const auto self = weak.lock();
      // The comparison keeps an old run from clearing a newer one that has taken its place.
      if (self && self->m_automaticMergingPreparation == preparation) {
        self->m_automaticMergingPreparation.reset();
      }
    });
  }
  co_await preparation;
}

QCoro::Task<void> FoundationWorkPolicyController::prepareAutomaticMerging() {
  const auto guard = weakGuard(this);
  co_await waitForInitialPolicy();
  // The save is created while the controller is locked but awaited outside the block, so the
  // strong reference is not held for the length of the save.
  std::optional<QCoro::Task<RivuOrganizationWorkPolicy>> saving;
  {
    const auto self = guard.lock();
    if (!self || self->trustsRequestedChanges()) co_return;
    // On purpose the consent itself is never sent from here: only a user who accepted the
    // version shown to them gives it (acceptAutomaticMerging).
    if (!self->requirePolicy().hasCurrentAutomaticMergeConsent()) co_return;
    saving.emplace(self->persistPolicy(RivuMergePolicy::automatic, RivuMergePolicy::automatic));
  }
  co_await std::move(*saving);
}

// Gives the consent version to show to the user, or none if the consent is current or the
// controller is gone. Throws if the wait ended without a policy.
QCoro::Task<std::optional<std::string>> FoundationWorkPolicyController::consentToAsk() {
  const auto guard = weakGuard(this);
  co_await waitForInitialPolicy();
  const auto self = guard.lock();
  if (!self) co_return std::nullopt;
  const RivuOrganizationWorkPolicy current = self->requirePolicy();
  if (current.hasCurrentAutomaticMergeConsent()) co_return std::nullopt;
  co_return current.requiredAutomaticMergeConsentVersion;
}

QCoro::Task<void> FoundationWorkPolicyController::acceptConsent(std::string consentVersionShown) {
  co_await acceptAutomaticMerging(std::move(consentVersionShown));
}

QCoro::Task<RivuOrganizationWorkPolicy> FoundationWorkPolicyController::acceptAutomaticMerging(
    std::string consentVersionShown) {
  const RivuOrganizationWorkPolicy current = requirePolicy();
  // A newer policy may have arrived while the user was reading. If version 3 was shown and 4 is
  // now required, the acceptance is refused, so consent is not given to a text the user has not
  // seen.
  if (consentVersionShown != current.requiredAutomaticMergeConsentVersion) {
    throw PlatformStateError(kConsentVersionChanged);
  }
  co_return co_await resolveConsent(RivuAutomaticMergeConsentDecision::accept,
                                    std::move(consentVersionShown), RivuMergePolicy::automatic,
                                    RivuMergePolicy::automatic);
}

// Gives a repeated request the time and key of the unfinished one, so the server can recognise it
// if the first attempt got through before it failed. If a save of automatic for both fails and is
// asked again, the key is reused; a request for review in between replaces the pending save and
// gets a new key.
FoundationWorkPolicyController::Save FoundationWorkPolicyController::saveFor(Save request) {
  if (m_pendingSave && m_pendingSave->sameRequest(request)) return *m_pendingSave;
  request.at = m_clock->now();
  request.idempotencyKey =
      request.decision ? RivuIdempotencyKeys::mergeConsent(enumName(*request.decision), request.at)
                       : RivuIdempotencyKeys::workPolicy(request.at);
  m_pendingSave = request;
  return request;
}

QCoro::Task<RivuOrganizationWorkPolicy> FoundationWorkPolicyController::persistPolicy(
    RivuMergePolicy mainChatQuickFixMergePolicy, RivuMergePolicy ticketMergePolicy) {
  requirePolicy();  // nothing is saved before the first policy arrived
  const Save save = saveFor(Save{.mainChatQuickFixMergePolicy = mainChatQuickFixMergePolicy,
                                 .ticketMergePolicy = ticketMergePolicy});
  const std::string updatedAt = save.at.toIso8601();
  co_return co_await predictSave(
      save, [mainChatQuickFixMergePolicy, ticketMergePolicy, updatedAt](const PolicyValue& value) {
        if (!value) return value;
        // Edits a copy, so the fields a plain save does not concern, such as the consent, stay as
        // they are.
        RivuOrganizationWorkPolicy next = *value;
        next.mainChatQuickFixMergePolicy = mainChatQuickFixMergePolicy;
        next.ticketMergePolicy = ticketMergePolicy;
        next.updatedAtIso8601 = updatedAt;
        return PolicyValue(std::move(next));
      });
}

QCoro::Task<RivuOrganizationWorkPolicy> FoundationWorkPolicyController::resolveConsent(
    RivuAutomaticMergeConsentDecision decision, std::string consentVersion,
    RivuMergePolicy mainChatQuickFixMergePolicy, RivuMergePolicy ticketMergePolicy) {
  const RivuOrganizationWorkPolicy current = requirePolicy();
  const Save save = saveFor(Save{.decision = decision,
                                 .consentVersion = consentVersion,
                                 .mainChatQuickFixMergePolicy = mainChatQuickFixMergePolicy,
                                 .ticketMergePolicy = ticketMergePolicy});
  const RivuOrganizationWorkPolicy predicted =
      predictedConsent(current, save.at, decision, m_foundationGateway->currentAccountId(),
                       mainChatQuickFixMergePolicy, ticketMergePolicy);
  // Ignores the value it is given: the whole policy was built above, where persistPolicy only
  // changes three fields.
  co_return co_await predictSave(
      save, [predicted](const PolicyValue&) { return PolicyValue(predicted); });
}

// Runs the commit through the manager with the prediction and returns the policy the server
// stored. On failure the pending save is kept, so that asking again reuses its key, and the error
// is passed on to the caller.
QCoro::Task<RivuOrganizationWorkPolicy> FoundationWorkPolicyController::predictSave(
    Save save, PredictedValueManager<PolicyValue>::Apply prediction) {
  const auto guard = weakGuard(this);
  m_errorMessage.reset();
  std::shared_ptr<RivuFoundationGatewayImpl> gateway = m_foundationGateway;
  const std::string organizationId = m_organizationId;
  const bool consent = save.decision.has_value();
  // Captures copies only, so the request can be sent without the controller.
  const auto commit = [gateway, organizationId, save]() {
    if (!save.decision) {
      return gateway->setOrganizationWorkPolicy(save.idempotencyKey, organizationId,
                                                save.ticketMergePolicy,
                                                save.mainChatQuickFixMergePolicy);
    }
    return gateway->resolveAutomaticMergeConsent(RivuAutomaticMergeConsentResolution{
        .consentVersion = save.consentVersion,
        .decision = *save.decision,
        .idempotencyKey = save.idempotencyKey,
        .mainChatQuickFixMergePolicy = save.mainChatQuickFixMergePolicy,
        .organizationId = organizationId,
        .ticketMergePolicy = save.ticketMergePolicy});
  };
  PredictionOptions<PolicyValue, RivuOrganizationWorkPolicy> options{
      .afterCommit = [](const PolicyValue&,
                        const RivuOrganizationWorkPolicy& stored) { return PolicyValue(stored); },
      .isConfirmed =
          [consent](const PolicyValue& confirmed, const RivuOrganizationWorkPolicy& stored) {
            // A streamed policy confirms the save only if it bears the stored policy's update
            // time. After that, only what the save was about has to match: the consent status, or
            // the two merge policies with defaults filled in, so an unset ticket policy equals
            // automatic.
            if (!confirmed || confirmed->updatedAtIso8601 != stored.updatedAtIso8601) return false;
            if (consent) return consentStatusOf(*confirmed) == consentStatusOf(stored);
            return ticketPolicyOf(*confirmed) == ticketPolicyOf(stored) &&
                   confirmed->resolvedMainChatQuickFixMergePolicy() ==
                       stored.resolvedMainChatQuickFixMergePolicy();
          }};
  std::exception_ptr failure;
  std::optional<RivuOrganizationWorkPolicy> stored;
  try {
    QCoro::Task<RivuOrganizationWorkPolicy> saving =
        m_policyManager.predict(commit, std::move(prediction), std::move(options));
    stored = co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  // If the controller went during the wait, only its own bookkeeping is skipped: the caller still
  // gets the result or the error.
  const auto self = guard.lock();
  if (failure) {
    if (self) {
      self->m_errorMessage = workPolicyErrorText(failure);
      self->notifyListeners();
    }
    std::rethrow_exception(failure);
  }
  // Done: the same request asked again is a new save.
  if (self && self->m_pendingSave && self->m_pendingSave->idempotencyKey == save.idempotencyKey) {
    // The key was compared because a different request may have become the pending one meanwhile,
    // and that one must keep its key for a retry.
    self->m_pendingSave.reset();
  }
  co_return std::move(*stored);
}

// Builds the policy the server is expected to store. Declining sets both merge policies to review
// whatever was passed in: a decline with automatic for both predicts review for both.
RivuOrganizationWorkPolicy FoundationWorkPolicyController::predictedConsent(
    const RivuOrganizationWorkPolicy& current, Instant time,
    RivuAutomaticMergeConsentDecision decision, std::string updatedByAccountId,
    RivuMergePolicy mainChatQuickFixMergePolicy, RivuMergePolicy ticketMergePolicy) {
  const bool accepted = decision == RivuAutomaticMergeConsentDecision::accept;
  RivuOrganizationWorkPolicy predicted{
      .organizationId = current.organizationId,
      .ticketMergePolicy = accepted ? ticketMergePolicy : RivuMergePolicy::review,
      .mainChatQuickFixMergePolicy =
          accepted ? mainChatQuickFixMergePolicy : RivuMergePolicy::review,
      .automaticMergeConsent = std::make_shared<const RivuAutomaticMergeConsent>(
          RivuAutomaticMergeConsent{.status = accepted ? RivuAutomaticMergeConsentStatus::accepted
                                                       : RivuAutomaticMergeConsentStatus::declined,
                                    .version = current.requiredAutomaticMergeConsentVersion}),
      .requiredAutomaticMergeConsentVersion = current.requiredAutomaticMergeConsentVersion,
      .updatedByAccountId = std::move(updatedByAccountId),
      .createdAtIso8601 = current.createdAtIso8601,
      .updatedAtIso8601 = time.toIso8601()};
  return predicted;
}

void FoundationWorkPolicyController::dispose() {
  // Makes a second call harmless, which the destructor relies on after an explicit dispose().
  if (isDisposed()) return;
  // The stream is cut off first, so it cannot feed a manager that is being taken down.
  m_policySubscription.cancel();
  m_policyManager.removeListener(m_managerListener);
  m_policyManager.dispose();
  Listenable::dispose();
  // Waiters for the first policy go on (and find none) rather than wait for good.
  if (m_initialPolicy) m_initialPolicy->tryComplete();
}

}  // namespace trevix
