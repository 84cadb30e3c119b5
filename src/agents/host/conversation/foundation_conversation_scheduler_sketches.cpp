// The conversation scheduler's sketch resources: receipts recorded as sketch turns use messages
// and threads, and what deleted sketches left on this machine retired.

#include "agents/host/conversation/foundation_conversation_scheduler_sketches.h"

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/host/conversation/foundation_sketch_resource_store_impl.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <utility>

namespace trevix {

namespace {

using Scheduler = FoundationConversationScheduler;
using Sketches = FoundationConversationSchedulerSketches;

constexpr std::string_view kSketchPrefix = "sketch-";

// The presence of the document is the whole answer; its content is not looked at. Without a
// foundation gateway the answer is false, so no sketch or message counts as deleted. The strings
// are taken by value so that they live in the coroutine across the read.
QCoro::Task<bool> sketchRecordExists(std::shared_ptr<RivuFoundationGateway> foundation,
                                     std::string organizationId, std::string path) {
  if (!foundation) co_return false;
  const std::optional<Value> record = co_await foundation->readOrganizationDatabaseDocument(
      std::move(organizationId), std::move(path));
  co_return record.has_value();
}

}  // namespace

Sketches::FoundationConversationSchedulerSketches(Scheduler& scheduler) : m_scheduler(scheduler) {}

QCoro::Task<void> Sketches::rememberSketchMessage(RivuProjectConversationMessage message) {
  // The local pointer keeps the store alive during the await, and nothing of the scheduler is
  // touched after it.
  const std::shared_ptr<FoundationSketchResourceStoreImpl> store = m_scheduler.m_setup.sketches;
  if (!store || !message.targetSketchId) co_return;
  co_await store->remember(message.organizationId, message.projectId, *message.targetSketchId,
                           message.id);
}

void Sketches::rememberSketchThread(const RivuProjectConversationTurnLease& lease,
                                    const FoundationConversationThreadBinding& binding) {
  if (!lease.targetSketchId) return;
  startSketchThreadReceipt(lease.organizationId, lease.projectId, *lease.targetSketchId, binding);
}

// Records the thread's receipt, then runs a recovery pass without legacy attachments; failures of
// either go to the work-signal error handler.
void Sketches::startSketchThreadReceipt(std::string organizationId, std::string projectId,
                                        std::string sketchId,
                                        FoundationConversationThreadBinding binding) {
  const std::shared_ptr<FoundationSketchResourceStoreImpl> store = m_scheduler.m_setup.sketches;
  if (!store) return;
  // The values are passed as parameters, not captured. Parameters move into the coroutine's frame,
  // while captures would sit in the closure, a temporary that is gone once this statement ends and
  // the coroutine may still be suspended.
  launch(
      [](std::weak_ptr<Scheduler> weak, std::shared_ptr<FoundationSketchResourceStoreImpl> store,
         std::string organizationId, std::string projectId, std::string sketchId,
         FoundationConversationThreadBinding binding) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
          // The empty argument is the message id: this receipt names a provider and thread, where
          // rememberSketchMessage records only a message.
          co_await store->remember(organizationId, projectId, sketchId, std::nullopt,
                                   binding.provider, binding.threadId);
        } catch (...) {
          // The error is kept until the scheduler has been looked up again below, since it may
          // have gone during the await.
          failure = std::current_exception();
        }
        // The task is declared outside the block so that the strong reference ends before the
        // await. Awaiting inside the block would keep the scheduler alive for the whole recovery.
        QCoro::Task<void> recovering;
        {
          const auto self = weak.lock();
          if (!self) co_return;
          if (failure) {
            self->handleWorkSignalError(failure);
            co_return;
          }
          // The recovery holds the scheduler weakly itself.
          recovering = self->sketches().recoverSketchResources(false);
        }
        co_await std::move(recovering);
      }(m_scheduler.weak_from_this(), store, std::move(organizationId), std::move(projectId),
                                                      std::move(sketchId), std::move(binding)),
      "record a sketch thread");
}

void Sketches::startSketchRecovery(bool includeLegacyAttachments) {
  if (!m_scheduler.m_setup.sketches) return;
  // Nobody awaits this task; recoverSketchResources passes a failed recovery to the scheduler's
  // error handler itself.
  launch(recoverSketchResources(includeLegacyAttachments), "recover sketch resources");
}

QCoro::Task<void> Sketches::recoverSketchResources(bool includeLegacyAttachments) {
  const std::shared_ptr<FoundationSketchResourceStoreImpl> store = m_scheduler.m_setup.sketches;
  if (!store) co_return;
  // Whatever the recovery needs is copied before the first await, and the callbacks capture those
  // copies. It can thus run on after the scheduler is gone without reaching into it.
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::shared_ptr<RivuFoundationGateway> foundation = m_scheduler.m_setup.foundation;
  const std::vector<std::shared_ptr<AgentClient>> clients = m_scheduler.m_setup.clients;
  FoundationSketchResourceStoreImpl::Recovery recovery{
      .retireThread = [clients](std::string provider, std::string threadId) -> QCoro::Task<void> {
        // The first client whose backend equals the provider archives the thread, and null entries
        // are skipped. Returning right after it matters, as the thread id has been moved away.
        for (const std::shared_ptr<AgentClient>& client : clients) {
          if (client && client->backend() == provider) {
            co_await client->archiveThread(std::move(threadId));
            co_return;
          }
        }
        // Finding no client is an error, because a plain return would report a thread as retired
        // that was never archived.
        throw AgentStateError("The sketch provider is unavailable.");
      },
      .includeLegacyAttachments = includeLegacyAttachments,
      .isSketchDeleted = [foundation](std::string organizationId, std::string projectId,
                                      std::string sketchId) -> QCoro::Task<bool> {
        // The deletion is itself a record: for project p1 and sketch s9 the path is
        // projects/p1/sketchDeletions/s9. Deleted messages have their own collection beside it.
        co_return co_await sketchRecordExists(
            foundation, organizationId, "projects/" + projectId + "/sketchDeletions/" + sketchId);
      },
      .isMessageDeleted = [foundation](std::string organizationId, std::string projectId,
                                       std::string messageId) -> QCoro::Task<bool> {
        co_return co_await sketchRecordExists(
            foundation, organizationId,
            "projects/" + projectId + "/sketchMessageDeletions/" + messageId);
      }};
  std::exception_ptr failure;
  try {
    co_await store->recover(std::move(recovery));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // This object belongs to the scheduler, so m_scheduler may be used here only while the lock is
  // held.
  if (const auto self = weak.lock()) m_scheduler.handleWorkSignalError(failure);
}

// Acts only once the deletion record is confirmed. It then ends the sketch's running turns, turns
// each held thread binding into a receipt, forgets the binding and starts a recovery to retire
// what is left.
QCoro::Task<void> Sketches::retireDeletedSketchConversation(std::string conversationId,
                                                            std::string organizationId,
                                                            std::string projectId) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  std::exception_ptr failure;
  try {
    // The id is expected to start with the prefix, which is cut off by length: "sketch-abc" gives
    // "abc". An id shorter than the prefix makes substr throw, and the catch below takes that up.
    const std::string sketchId = conversationId.substr(kSketchPrefix.size());
    const bool deleted =
        co_await sketchRecordExists(m_scheduler.m_setup.foundation, organizationId,
                                    "projects/" + projectId + "/sketchDeletions/" + sketchId);
    {
      // An unconfirmed deletion ends here with nothing changed. No await follows in this method,
      // so one check covers all the steps below.
      const auto self = weak.lock();
      if (!self || m_scheduler.m_disposed || !deleted) co_return;
    }
    for (const Scheduler::TurnPointer& turn : m_scheduler.runningTurns()) {
      const RivuProjectConversationTurnLease& lease = turn->currentLease();
      if (lease.organizationId == organizationId && lease.projectId == projectId &&
          lease.conversationId == conversationId) {
        // Each turn is ended without waiting for it, so a slow one does not hold back the
        // receipts.
        launch(turn->loseLease(std::string(kSketchDeleted)), "end a deleted sketch's turn");
      }
    }
    // The closing slash keeps the match to this conversation: without it, the prefix for
    // "sketch-1" would also take in the keys of "sketch-12".
    const std::string prefix =
        Scheduler::conversationKey(organizationId, projectId, conversationId) + "/";
    for (auto binding = m_scheduler.m_threadBindings.begin();
         binding != m_scheduler.m_threadBindings.end();) {
      if (!binding->first.starts_with(prefix)) {
        ++binding;
        continue;
      }
      // The receipt must be started before the erase, since the entry is the source of the
      // provider and thread id; the binding is passed as a copy. Erasing returns the next entry,
      // so only the skipping branch advances the iterator.
      startSketchThreadReceipt(organizationId, projectId, sketchId, binding->second);
      binding = m_scheduler.m_threadBindings.erase(binding);
    }
    // The passes that follow thread receipts leave out legacy attachments, and a sketch with no
    // binding in memory starts none, so a full pass is started in either case.
    startSketchRecovery(true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (const auto self = weak.lock()) m_scheduler.handleWorkSignalError(failure);
}

}  // namespace trevix
