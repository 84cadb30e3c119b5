#pragma once

// The work policy of the organization selected on this Mac: the backend's document followed
// live, saves shown at once as predictions, and the settling of automatic merging before work
// goes out. Consent to automatic merging is only ever sent for a user's explicit acceptance of
// the consent version shown to them; the automatic path saves merge policies under a consent
// that already exists and otherwise sends nothing.
//
// Lifetime: created by the agent session for its selected organization and held by
// std::shared_ptr; dispose() (by the session, when the selection changes or the session ends)
// cancels the subscription and lets waiters for the first policy go. Its tasks keep a WeakGuard
// and touch nothing of it after an await once it is gone or disposed. The gateway is shared; the
// clock must outlive it. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "models/rivu_automatic_merge_consent.h"
#include "models/rivu_merge_policy.h"
#include "models/rivu_organization_work_policy.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/features/work_policy_controller.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuFoundationGatewayImpl;

class FoundationWorkPolicyController final
    : public WorkPolicyController,
      public Listenable,
      public std::enable_shared_from_this<FoundationWorkPolicyController> {
 public:
  static constexpr const char* kStillLoading = "Trevix Rivu is still loading the work setting.";
  static constexpr const char* kCouldNotSave = "Trevix Rivu could not save the work setting.";
  static constexpr const char* kConsentVersionChanged =
      "The automatic merge terms have changed. Review them again before turning on automatic "
      "merging.";

  // Subscribes to the organization's work policy at once.
  static std::shared_ptr<FoundationWorkPolicyController> create(
      std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway, std::string organizationId,
      Clock& clock);
  ~FoundationWorkPolicyController() override;
  FoundationWorkPolicyController(const FoundationWorkPolicyController&) = delete;
  FoundationWorkPolicyController& operator=(const FoundationWorkPolicyController&) = delete;

  // Single-flight: callers share one preparation. Saves both merge policies as automatic under a
  // current consent; without one it sends nothing (the organization keeps review merges until a
  // user accepts).
  QCoro::Task<void> ensureAutomaticMerging() override;
  QCoro::Task<std::optional<std::string>> consentToAsk() override;
  QCoro::Task<void> acceptConsent(std::string consentVersionShown) override;
  // A user's explicit acceptance of automatic merging, with the consent version they were shown;
  // a state error (kConsentVersionChanged) when the organization now requires another one.
  QCoro::Task<RivuOrganizationWorkPolicy> acceptAutomaticMerging(std::string consentVersionShown);
  // Saves both merge policies. A failed save is kept with its idempotency key: the same save
  // asked again is a retry and sends the same key.
  QCoro::Task<RivuOrganizationWorkPolicy> persistPolicy(RivuMergePolicy mainChatQuickFixMergePolicy,
                                                        RivuMergePolicy ticketMergePolicy);
  // Completes once the first policy or the first stream failure arrived.
  QCoro::Task<void> waitForInitialPolicy();
  // The current policy, or the state error kStillLoading.
  RivuOrganizationWorkPolicy requirePolicy() const;
  void dispose();

  // The confirmed policy with every pending prediction applied; absent until the first arrives.
  std::optional<RivuOrganizationWorkPolicy> policy() const { return m_policyManager.value(); }
  RivuMergePolicy ticketMergePolicy() const;
  RivuMergePolicy mainChatQuickFixMergePolicy() const;
  bool trustsRequestedChanges() const;
  const std::optional<std::string>& errorMessage() const { return m_errorMessage; }
  const std::string& organizationId() const { return m_organizationId; }

  // The policy a consent decision makes of `current`: a declined consent predicts review merges.
  static RivuOrganizationWorkPolicy predictedConsent(const RivuOrganizationWorkPolicy& current,
                                                     Instant time,
                                                     RivuAutomaticMergeConsentDecision decision,
                                                     std::string updatedByAccountId,
                                                     RivuMergePolicy mainChatQuickFixMergePolicy,
                                                     RivuMergePolicy ticketMergePolicy);

 private:
  // One save a user asked for: its time and idempotency key are made once and reused while the
  // same save is retried.
  struct Save {
    std::optional<RivuAutomaticMergeConsentDecision> decision;  // absent: the merge policies
    std::string consentVersion;
    RivuMergePolicy mainChatQuickFixMergePolicy = RivuMergePolicy::review;
    RivuMergePolicy ticketMergePolicy = RivuMergePolicy::review;
    Instant at;
    std::string idempotencyKey;

    bool sameRequest(const Save& other) const;
  };

  FoundationWorkPolicyController(std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
                                 std::string organizationId, Clock& clock);
  void subscribe();
  void reconcilePolicy(RivuOrganizationWorkPolicy policy);
  void handleStreamError(std::exception_ptr error);
  QCoro::Task<void> prepareAutomaticMerging();
  QCoro::Task<RivuOrganizationWorkPolicy> resolveConsent(
      RivuAutomaticMergeConsentDecision decision, std::string consentVersion,
      RivuMergePolicy mainChatQuickFixMergePolicy, RivuMergePolicy ticketMergePolicy);
  // The pending save when `request` repeats it, else `request` stamped now with a new key.
  Save saveFor(Save request);
  // Runs a save's prediction and commit; a failure sets the error text and is passed on.
  QCoro::Task<RivuOrganizationWorkPolicy> predictSave(
      Save save,
      PredictedValueManager<std::optional<RivuOrganizationWorkPolicy>>::Apply prediction);

  std::shared_ptr<RivuFoundationGatewayImpl> m_foundationGateway;
  std::string m_organizationId;
  Clock* m_clock;
  PredictedValueManager<std::optional<RivuOrganizationWorkPolicy>> m_policyManager{std::nullopt};
  PredictedValueManager<std::optional<RivuOrganizationWorkPolicy>>::Listener m_managerListener;
  StreamSubscription m_policySubscription;
  std::optional<Completer<>> m_initialPolicy;
  std::optional<Future<>> m_automaticMergingPreparation;
  std::optional<std::string> m_errorMessage;
  std::optional<Save> m_pendingSave;
};

}  // namespace trevix
