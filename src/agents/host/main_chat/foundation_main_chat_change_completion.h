#pragma once

// The completion paths of a Main Chat change: an interrupted merge resumed, a journalled local
// integration carried through or rolled back, the finishing of a merged generation (its record,
// the next generation's lane) and a discard.
//
// Lifetime: a family of its change, owned by it and referring back to it. Its tasks are tasks
// their callers await and hold the change until they end. Runs on the engine's event loop.

#include "agents/host/main_chat/foundation_pending_main_chat_local_integration.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/conversation/rivu_main_chat_results.h"
#include "platform/git/rivu_main_chat_delivery_generation.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

class FoundationActiveMainChatChange;

class FoundationMainChatChangeCompletion {
 public:
  explicit FoundationMainChatChangeCompletion(FoundationActiveMainChatChange& change);

  // True when the change finished a merge the backend already integrated.
  QCoro::Task<bool> resumeIntegratedMerge();
  // True when the change carried a journalled local integration through (or rolled it back).
  QCoro::Task<bool> resumeLocalIntegration();
  QCoro::Task<void> performLocalIntegration(
      RivuMainChatLocalIntegrationAuthorization authorization, RivuMainChatCheckpoint checkpoint,
      std::optional<FoundationPendingMainChatLocalIntegration> record);
  QCoro::Task<void> rollbackLocalIntegration(FoundationPendingMainChatLocalIntegration record);
  QCoro::Task<void> acknowledgeLocalRollback(FoundationPendingMainChatLocalIntegration record);
  QCoro::Task<void> finishIntegration(
      RivuMainChatCheckpoint checkpoint, RivuMainChatMergeIntegrationResult result,
      std::optional<FoundationPendingMainChatLocalIntegration> record);
  QCoro::Task<void> finishIntegratedRecord(
      RivuMainChatCheckpoint checkpoint, std::string integratedRevision,
      std::string mainLaneRevision, std::string mergeRecordId,
      std::optional<FoundationPendingMainChatLocalIntegration> record);
  QCoro::Task<void> finishIntegratedRecordInSlot(
      RivuMainChatCheckpoint checkpoint, std::string integratedRevision,
      std::string mainLaneRevision, std::string mergeRecordId,
      std::optional<FoundationPendingMainChatLocalIntegration> record);
  QCoro::Task<void> realignNextGeneration(RivuMainChatMergeCompletion completion);
  QCoro::Task<void> discardCurrentGeneration();
  void validateDiscardPreparation(const RivuMainChatDiscardPreparation& preparation) const;
  // The next delivery generation a merge completion names; the state error "The server returned
  // an invalid next Main Chat delivery generation." unless every rule holds.
  static RivuMainChatDeliveryGeneration nextDeliveryGeneration(
      const RivuMainChatMergeCompletion& completion, const std::string& generationId);

 private:
  QCoro::Task<void> realignPreparedLane(RivuMainChatDeliveryGeneration next,
                                        std::string mainLaneRevision, bool afterDiscard);
  std::optional<FoundationPendingMainChatLocalIntegration> readJournal() const;
  std::string journalRoot() const;
  FoundationPendingMainChatLocalIntegration pendingLocalIntegration(
      const RivuMainChatLocalIntegrationAuthorization& authorization) const;

  FoundationActiveMainChatChange& m_change;
};

}  // namespace trevix
