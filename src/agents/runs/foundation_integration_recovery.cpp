// What happens to a run whose flow failed after its candidate reached integration: retried later
// from its preserved source, blocked until a person acts, or failed once retries are exhausted;
// then the lease is released or the run failed accordingly, with a few spaced attempts.

#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_delivery_blocked.h"
#include "agents/runs/foundation_failure_text.h"
#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_run_text.h"
#include "base/async/future.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "net/http_client.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <memory>
#include <utility>

namespace trevix {

namespace {

// Counted in UTF-16 units by the bounding helper.
constexpr std::size_t kRecoveryMessageLimit = 900;
// Counts the first try, so there are at most two pauses.
constexpr int kSettlementAttempts = 3;
constexpr Duration kSettlementPause = std::chrono::seconds(1);
constexpr const char* kRetryCheckpointNextAction =
    "Reconcile this same branch with the latest default revision and retry integration.";

// Recognized by the prefix of the platform code, so a new code with that prefix joins this
// recovery path without a change here. The error must not be null.
bool isAttachedMainFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuPlatformFoundationException& failure) {
    return failure.code().starts_with("attached_main_");
  } catch (...) {
    return false;
  }
}

// A socket failure or a time-out, or a host gateway failure with one of `codes`.
bool isTransient(const std::exception_ptr& error, std::initializer_list<std::string_view> codes) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuHostGatewayException& failure) {
    // The caller supplies the codes because deciding on a retry and settling the recovery accept
    // different sets.
    for (const std::string_view code : codes) {
      if (failure.code() == code) return true;
    }
    return false;
  } catch (const HttpError& failure) {
    // Other kinds of HTTP error count as permanent.
    return failure.kind() == HttpError::Kind::failed || failure.kind() == HttpError::Kind::timedOut;
  } catch (const TimedOut&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool present(const std::optional<std::string>& value) {
  return value && !text::trim(*value).empty();
}

// Suspends the coroutine without blocking the thread. The completer is shared with the timer
// callback, and the timer handle stays in this frame until the wait is over.
QCoro::Task<void> pause(Clock& clock, Duration delay) {
  const auto resumed = std::make_shared<Completer<>>();
  const std::unique_ptr<Timer> timer =
      clock.singleShot(delay, [resumed] { resumed->tryComplete(); });
  const Future<> waiting = resumed->future();
  co_await waiting;
}

// What the run's recovery message says when no delivery action blocks it.
std::string recoveryMessage(bool attached, bool exhausted, const std::string& errorText) {
  if (attached) {
    return "Trevix is recovering attached default-branch synchronization. The completed source is "
           "preserved and synchronization will retry automatically: " +
           errorText;
  }
  if (exhausted) {
    return "Integration is blocked after bounded retries. The implementation and checkpoint are "
           "preserved. Resume after the blocker is resolved: " +
           errorText;
  }
  return "Integration will retry from the same checkpoint and ticket branch: " + errorText;
}

// The milestone that tells the ticket's conversation about the recovery: its key and text.
std::pair<std::string, std::string> recoveryMilestone(bool attached, bool exhausted,
                                                      const std::string& readable) {
  if (attached) {
    return {"attached-main-recovery",
            "The completed source is preserved. Trevix is recovering the attached default branch "
            "and will finish synchronization automatically. " +
                readable};
  }
  if (exhausted) {
    return {"delivery-blocked",
            "Delivery is blocked after repeated attempts. The completed source is preserved. " +
                readable};
  }
  return {"delivery-retry",
          "Delivery could not finish. Retrying from the completed source; implementation will not "
          "be repeated."};
}

}  // namespace

bool FoundationActiveRunExecutor::hasRecordedLocalIntegration() const {
  return m_state.hasRecordedLocalIntegration();
}

// True while a local integration has begun but its outcome is not recorded. A recorded integration
// settles the question first, whatever the other marks say.
bool FoundationActiveRunExecutor::hasUnsettledLocalIntegration() const {
  if (hasRecordedLocalIntegration()) return false;
  if (m_state.delivery.localIntegrationRecord || m_state.delivery.localIntegrationRollback ||
      m_state.delivery.pendingLocalIntegration) {
    return true;
  }
  const RivuRun& run = m_state.context.run;
  // Falls back on the run's own record: an authorization with neither a merge record nor a default
  // branch tip record is still open. Blank ids count as absent.
  return present(run.localIntegrationAuthorizationId) && !present(run.mergeRecordId) &&
         !present(run.defaultBranchTipRecordId);
}

// Attached default branch failures are retried whatever their code. After that, state already
// changed by integration outweighs the kind of error, and only then does the error have to be
// transient.
bool FoundationActiveRunExecutor::shouldRetryIntegration(const std::exception_ptr& error) const {
  if (isAttachedMainFailure(error)) return true;
  // Integration already changed state that failing the run would abandon.
  if (m_state.lane.remoteLaneRetirementPending || m_state.delivery.integrationResult ||
      m_state.delivery.localIntegrationRecord) {
    return true;
  }
  return isTransient(error, {"aborted", "deadline-exceeded", "resource-exhausted", "unavailable"});
}

// Classifies the failure, stores the decision in the delivery state, announces it, tries to save a
// checkpoint and then settles the lease or the run. The state must be written before settling,
// since settleIntegrationRecovery takes no arguments and reads its choice from there.
QCoro::Task<void> FoundationActiveRunExecutor::recoverIntegration(std::exception_ptr error) {
  // Keeps the executor alive across the suspensions below.
  const auto self = shared_from_this();
  const std::string runId = m_state.context.run.id;
  std::optional<std::string> blocker;
  try {
    std::rethrow_exception(error);
  } catch (const FoundationDeliveryBlocked& blocked) {
    blocker = blocked.reason();
  } catch (...) {
  }
  const bool attached = isAttachedMainFailure(error);
  if (attached) m_state.delivery.attachedMainRecovery = true;
  // With the counter at 2 another retry is still due; at 3 the run is exhausted. An attached
  // default branch failure never exhausts, however high the counter.
  const bool exhausted = !attached && m_state.delivery.integrationRetryAttempt >= 3;
  const bool unsettled = hasUnsettledLocalIntegration();

  m_state.delivery.deliveryBlockedReason = blocker;
  // A blocker waits for a person, so it turns off both the automatic retry here and the exhausted
  // mark below.
  m_state.delivery.integrationRetryPending = !blocker && !exhausted;
  const std::string message =
      blocker ? *blocker
              : recoveryMessage(attached, exhausted, FoundationFailureText::displayText(error));
  m_state.delivery.integrationRecoveryMessage =
      FoundationRunText::bounded(message, kRecoveryMessageLimit);
  // Exhausted retries with an unsettled local integration leave both flags false. Settling then
  // releases the lease instead of failing the run, so the pending integration can still be
  // reconciled.
  m_state.delivery.integrationRetryExhausted = !blocker && exhausted && !unsettled;

  if (!blocker) {
    // The member-facing milestone uses the readable sentence, while the stored recovery message
    // quotes the error more literally.
    auto [key, text] =
        recoveryMilestone(attached, exhausted, FoundationFailureText::readable(error));
    QCoro::Task<void> announcing = m_liveOutput->announceProgress(std::move(key), std::move(text));
    co_await std::move(announcing);
  }
  // Made for exhausted retries as well as pending ones, but not for a blocker or a run that is
  // finished or stopping. A failure is logged and does not prevent settling.
  if (!blocker && m_state.lane.preparedRun && !m_state.isFinishedOrStopping()) {
    try {
      QCoro::Task<void> checkpointing = m_services.road->checkpoint(
          self, kRetryCheckpointNextAction, *m_state.delivery.integrationRecoveryMessage);
      co_await std::move(checkpointing);
    } catch (...) {
      if (m_services.log) {
        m_services.log->couldNot("create the best-effort integration retry checkpoint for " + runId,
                                 std::current_exception(),
                                 "create the best-effort integration retry checkpoint");
      }
    }
  }

  // Policy: up to three attempts, 1 s apart, for transient failures; then it is logged and the
  // scheduler settles the recovery later.
  for (int attempt = 1;; ++attempt) {
    // Carried out of the handler because a coroutine cannot co_await inside a catch block, and the
    // pause has to be awaited.
    std::exception_ptr failure;
    try {
      QCoro::Task<void> settling = settleIntegrationRecovery();
      co_await std::move(settling);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Unlike shouldRetryIntegration, this accepts "internal" and "unknown" but not
    // "resource-exhausted".
    const bool transient = isTransient(
        failure, {"aborted", "deadline-exceeded", "unavailable", "internal", "unknown"});
    // A transient failure pauses after attempts 1 and 2; a third one, or a permanent failure at
    // any attempt, falls through to the log.
    if (transient && attempt < kSettlementAttempts) {
      QCoro::Task<void> pausing = pause(*m_services.clock, kSettlementPause);
      co_await std::move(pausing);
      continue;
    }
    if (m_services.log) {
      m_services.log->couldNot("requeue integration for " + runId, failure, "requeue integration");
    }
    // The settlement failure ends here and is not rethrown to the caller.
    co_return;
  }
}

// Checks the blocker first, then exhaustion, and otherwise releases the lease. Without a recovery
// message there is nothing to settle, so the call does nothing.
QCoro::Task<void> FoundationActiveRunExecutor::settleIntegrationRecovery() {
  if (!m_state.delivery.integrationRecoveryMessage) co_return;
  const auto self = shared_from_this();
  if (m_state.delivery.deliveryBlockedReason) {
    const std::string reason = *m_state.delivery.deliveryBlockedReason;
    // The reason goes in twice, as the release text and as the option marking the delivery
    // blocked, and the local work is kept for a later resume.
    QCoro::Task<void> releasing = releaseLease(
        reason, ReleaseOptions{.deliveryBlockedReason = reason, .retainsLocalWork = true});
    co_await std::move(releasing);
    co_return;
  }
  if (m_state.delivery.integrationRetryExhausted) {
    QCoro::Task<void> failing =
        failRun("candidate_delivery_retry_exhausted", *m_state.delivery.integrationRecoveryMessage);
    co_await std::move(failing);
    co_return;
  }
  // Covers both remaining cases: a pending retry, and exhausted retries held back from failing by
  // an unsettled local integration.
  QCoro::Task<void> releasing =
      releaseLease(m_state.delivery.integrationRetryPending
                       ? "Waiting to retry integration. The completed source is preserved."
                       : "Integration is blocked. Source is preserved while the Mac reconciles "
                         "the pending integration.");
  co_await std::move(releasing);
}

}  // namespace trevix
