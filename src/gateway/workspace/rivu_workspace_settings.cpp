/*
 * Combines the account's settings with the organization's work policy into one value, and splits a
 * change back into writes to those two places. Review skipping comes from the policy and the
 * update time is the newer of both; the other fields come from the account. Observing and saving
 * store the combined value in a map by organization id. An update resolves the primary
 * organization, starts from that entry or from the account's settings when there is none, and
 * stores the result once its writes have succeeded.
 */
#include "gateway/workspace/rivu_workspace_settings.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_merge_policy.h"

#include <utility>

namespace trevix {

namespace {

// Reviews are skipped exactly when a policy arrived whose ticket merge policy is automatic; a
// policy without one defaults to automatic.
bool skipReviewsOf(const std::optional<RivuOrganizationWorkPolicy>& policy) {
  return policy && policy->ticketMergePolicy.value_or(RivuMergePolicy::automatic) ==
                       RivuMergePolicy::automatic;
}

// Fills the write from a whole settings value, so changing one field also sends the current values
// of the others. Agent backend and project sort stay unset for the caller to add, and skipReviews
// is not carried because it goes to the organization's policy. An unset
// managerChatMayUseUsageReserve is sent as true.
RivuAccountWorkspaceSettingsUpdate accountUpdateFrom(const RivuWorkspaceSettings& settings) {
  return RivuAccountWorkspaceSettingsUpdate{
      .agentBackendReservePercent = settings.agentBackendReservePercent,
      .claudeBackendEnabled = settings.backendEnabled("claude"),
      .codexBackendEnabled = settings.backendEnabled("codex"),
      .managerChatMayUseUsageReserve = settings.managerChatMayUseUsageReserve.value_or(true),
      .notificationPreference = settings.notificationPreference,
      .workModel = settings.workModel,
      .workReasoningEffort = settings.workReasoningEffort,
      .workServiceTier = settings.workServiceTier,
  };
}

}  // namespace

std::shared_ptr<RivuWorkspaceSettingsFamily> RivuWorkspaceSettingsFamily::create(
    std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
    RivuPrimaryOrganizationResolver primaryOrganizationId) {
  return std::shared_ptr<RivuWorkspaceSettingsFamily>(new RivuWorkspaceSettingsFamily(
      std::move(foundation), clock, std::move(primaryOrganizationId)));
}

RivuWorkspaceSettingsFamily::RivuWorkspaceSettingsFamily(
    std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
    RivuPrimaryOrganizationResolver primaryOrganizationId)
    : m_foundation(std::move(foundation)),
      m_clock(clock),
      m_primaryOrganizationId(std::move(primaryOrganizationId)) {}

// Compares parsed instants, not text, and returns the chosen string unchanged: 09:00 and 10:00 on
// one day give the 10:00 string. If a does not parse, b is returned even when it is unreadable
// too; if only b fails, a is kept. On a tie b is returned.
std::string RivuWorkspaceSettingsFamily::newestIsoTimestamp(const std::string& a,
                                                            const std::string& b) {
  const std::optional<Instant> first = parseIso8601(a);
  if (!first) return b;
  const std::optional<Instant> second = parseIso8601(b);
  if (!second) return a;
  return *second < *first ? a : b;
}

// Whatever skipReviews the account value carried is overwritten, and it is false as long as no
// policy has arrived.
RivuWorkspaceSettings RivuWorkspaceSettingsFamily::mergedSettings(
    const RivuWorkspaceSettings& account, const std::optional<RivuOrganizationWorkPolicy>& policy) {
  RivuWorkspaceSettings merged = account;
  merged.skipReviews = skipReviewsOf(policy);
  merged.updatedAtIso8601 =
      newestIsoTimestamp(account.updatedAtIso8601, policy ? policy->updatedAtIso8601 : "");
  return merged;
}

// Keeps one account's settings from being the starting point of the next account's update.
void RivuWorkspaceSettingsFamily::resetForAccount() {
  m_settings.clear();
}

// Returns a copy that stays valid when the map changes. Nullopt means nothing has been stored for
// the organization since the last reset.
std::optional<RivuWorkspaceSettings> RivuWorkspaceSettingsFamily::knownSettings(
    const std::string& organizationId) const {
  const auto found = m_settings.find(organizationId);
  if (found == m_settings.end()) return std::nullopt;
  return found->second;
}

void RivuWorkspaceSettingsFamily::remember(const std::string& organizationId,
                                           const RivuWorkspaceSettings& settings) {
  m_settings.insert_or_assign(organizationId, settings);
}

// Opens nothing until someone listens. After that each value from either source produces one
// merged value. Errors from the sources are passed on without ending the stream, and no done
// handler is given, so a source that finishes does not end it either.
Stream<RivuWorkspaceSettings> RivuWorkspaceSettingsFamily::observeWorkspaceSettings() {
  // Both sources open once the primary organization is known; the hooks hold the state until
  // the listener leaves, and it is let go after that event, never inside its own delivery.
  struct Merge {
    StreamController<RivuWorkspaceSettings> controller{StreamKind::SingleListener};
    StreamSubscription account;
    StreamSubscription policy;
    // Gives the merge something to work on when the policy arrives before the account settings:
    // that first value is built on what fromMap makes of an empty object.
    RivuWorkspaceSettings latestAccount = RivuWorkspaceSettings::fromMap(Value::object());
    std::optional<RivuOrganizationWorkPolicy> latestPolicy;
    bool ended = false;

    // Leaves the controller open: the failure path closes it before calling this, and on cancel
    // the listener has already left. The caller passes its own reference so that the posted
    // closure can hold the state once the hooks are cleared.
    void end(const std::shared_ptr<Merge>& self) {
      if (ended) return;
      ended = true;
      account.cancel();
      policy.cancel();
      controller.setOnListen({});
      controller.setOnCancel({});
      post([keep = self] {});
    }
  };
  auto merge = std::make_shared<Merge>();
  const std::weak_ptr<Merge> weakMerge = merge;
  const WeakGuard<RivuWorkspaceSettingsFamily> guard = weakGuard(this);
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  RivuPrimaryOrganizationResolver resolve = m_primaryOrganizationId;

  auto follow = [weakMerge, guard, foundation, resolve]() -> QCoro::Task<void> {
    std::string organizationId;
    std::exception_ptr failure;
    try {
      QCoro::Task<std::string> resolving = resolve();
      organizationId = co_await std::move(resolving);
    } catch (...) {
      failure = std::current_exception();
    }
    auto state = weakMerge.lock();
    // The listener may have left while the organization was being resolved, and then neither
    // source is opened.
    if (!state || state->ended) co_return;
    // Without an organization there is no policy to follow, so the stream ends here: the error
    // goes out first, then the close, then the release of the state.
    if (failure) {
      state->controller.addError(failure);
      state->controller.close();
      state->end(state);
      co_return;
    }
    // Both handlers call this after storing their own part, so it combines the latest of each. The
    // organization id is captured by value because values arrive after this coroutine's frame is
    // gone.
    auto publish = [weakMerge, guard, organizationId] {
      auto live = weakMerge.lock();
      if (!live || live->ended) return;
      const RivuWorkspaceSettings merged = mergedSettings(live->latestAccount, live->latestPolicy);
      // Stored before it is sent on, so a listener that reacts with an update starts from this
      // value.
      if (auto self = guard.lock()) self->remember(organizationId, merged);
      live->controller.add(merged);
    };
    auto onError = [weakMerge](std::exception_ptr error) {
      auto live = weakMerge.lock();
      if (live && !live->ended) live->controller.addError(std::move(error));
    };
    auto onAccount = [weakMerge, publish](const RivuWorkspaceSettings& settings) {
      auto live = weakMerge.lock();
      if (!live || live->ended) return;
      live->latestAccount = settings;
      publish();
    };
    auto onPolicy = [weakMerge, publish](const RivuOrganizationWorkPolicy& policy) {
      auto live = weakMerge.lock();
      if (!live || live->ended) return;
      live->latestPolicy = policy;
      publish();
    };
    try {
      state->account =
          foundation->observeAccountWorkspaceSettings().listen(std::move(onAccount), onError);
      state->policy = foundation->observeOrganizationWorkPolicy(organizationId)
                          .listen(std::move(onPolicy), onError);
    } catch (...) {
      state->controller.addError(std::current_exception());
    }
  };
  // Holds the state strongly, unlike the other callbacks, which keeps it alive after this method
  // returns. Clearing the hook in end breaks that cycle.
  merge->controller.setOnListen(
      [merge, follow] { launch(follow, "follow the workspace settings"); });
  merge->controller.setOnCancel([weakMerge] {
    if (auto live = weakMerge.lock()) live->end(live);
  });
  return merge->controller.stream();
}

// The organization id only selects the remembered entry; the fallback takes the first value of the
// account's settings stream, which needs no id.
QCoro::Task<RivuWorkspaceSettings> RivuWorkspaceSettingsFamily::currentSettings(
    std::string organizationId) {
  if (std::optional<RivuWorkspaceSettings> known = knownSettings(organizationId)) {
    co_return *known;
  }
  // A local copy, so the gateway stays alive while the first value is awaited even if the family
  // goes.
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<RivuWorkspaceSettings> reading =
      foundation->observeAccountWorkspaceSettings().first();
  co_return co_await std::move(reading);
}

// The order matters: the current settings are read before the account write, and the policy is
// written after it. A throw at any step leaves the remembered value as it was. Preference, model,
// effort, tier and review choice are overwritten in every case, while the remaining fields change
// only when the update carries them.
QCoro::Task<RivuWorkspaceSettings> RivuWorkspaceSettingsFamily::updateWorkspaceSettings(
    RivuWorkspaceSettingsUpdate update) {
  const WeakGuard<RivuWorkspaceSettingsFamily> guard = weakGuard(this);
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  Clock& clock = m_clock;
  // A copy in this frame: the resolver's closure must outlive its own suspension.
  RivuPrimaryOrganizationResolver resolve = m_primaryOrganizationId;
  QCoro::Task<std::string> resolving = resolve();
  const std::string organizationId = co_await std::move(resolving);
  RivuWorkspaceSettings current;
  {
    // The strong hold lasts just long enough to start the read and is dropped before the wait, so
    // a slow read does not keep the family alive. This works because currentSettings uses its
    // members before it first suspends.
    auto self = guard.check();
    QCoro::Task<RivuWorkspaceSettings> reading = self->currentSettings(organizationId);
    self.reset();
    current = co_await std::move(reading);
  }

  const Instant savedAt = clock.now();
  RivuWorkspaceSettings next = current;
  next.notificationPreference = update.notificationPreference;
  next.skipReviews = update.skipReviews;
  next.workModel = update.workModel;
  next.workReasoningEffort = update.workReasoningEffort;
  next.workServiceTier = update.workServiceTier;
  // An unset field keeps its current value, so switching one backend off leaves the other alone.
  if (update.codexBackendEnabled) next.codexBackendEnabled = update.codexBackendEnabled;
  if (update.claudeBackendEnabled) next.claudeBackendEnabled = update.claudeBackendEnabled;
  if (update.managerChatMayUseUsageReserve) {
    next.managerChatMayUseUsageReserve = update.managerChatMayUseUsageReserve;
  }
  if (update.projectSort) next.projectSort = *update.projectSort;
  // Clearing wins over a new value: with the flag set and 20 given, the reserve ends up empty. The
  // flag is needed because an unset value already means no change.
  if (update.clearAgentBackendReservePercent) {
    next.agentBackendReservePercent.reset();
  } else if (update.agentBackendReservePercent) {
    next.agentBackendReservePercent = update.agentBackendReservePercent;
  }
  if (update.agentBackend) next.agentBackend = update.agentBackend;
  next.updatedAtIso8601 = savedAt.toIso8601();

  RivuAccountWorkspaceSettingsUpdate write = accountUpdateFrom(next);
  // The write names a backend only when the update does, and then in its resolved form instead of
  // the raw choice.
  if (update.agentBackend) write.agentBackend = next.resolvedAgentBackend();
  write.projectSort = update.projectSort;
  QCoro::Task<RivuWorkspaceSettings> saving =
      foundation->setAccountWorkspaceSettings(std::move(write));
  RivuWorkspaceSettings saved = co_await std::move(saving);

  // The policy belongs to the organization, so it is written only when the review choice differs
  // from the current one. A change from false to true sends automatic, the reverse sends review.
  if (update.skipReviews != current.skipReviews) {
    // The account settings are saved already; a failure here is raised and nothing remembered.
    const RivuMergePolicy policy =
        update.skipReviews ? RivuMergePolicy::automatic : RivuMergePolicy::review;
    // The clock is read again here, so the key holds the moment of this write: 5 microseconds
    // after the epoch would give "workspace-policy-5".
    QCoro::Task<RivuOrganizationWorkPolicy> deciding = foundation->setOrganizationWorkPolicy(
        "workspace-policy-" + std::to_string(clock.now().microsecondsSinceEpoch()), organizationId,
        policy, std::nullopt);
    co_await std::move(deciding);
  }

  // The reply answers the account write, which did not include the review choice. That choice and
  // the save time are put on it before it is remembered and returned.
  saved.skipReviews = update.skipReviews;
  saved.updatedAtIso8601 = next.updatedAtIso8601;
  if (auto self = guard.lock()) self->remember(organizationId, saved);
  co_return saved;
}

// Sends the current settings again together with the one tier assignment. The policy is not
// written, and the update time stays the one in the reply.
QCoro::Task<RivuWorkspaceSettings> RivuWorkspaceSettingsFamily::updateTicketWorkTier(
    std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) {
  const WeakGuard<RivuWorkspaceSettingsFamily> guard = weakGuard(this);
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  // A copy in this frame: the resolver's closure must outlive its own suspension.
  RivuPrimaryOrganizationResolver resolve = m_primaryOrganizationId;
  QCoro::Task<std::string> resolving = resolve();
  const std::string organizationId = co_await std::move(resolving);
  RivuWorkspaceSettings current;
  {
    auto self = guard.check();
    QCoro::Task<RivuWorkspaceSettings> reading = self->currentSettings(organizationId);
    self.reset();
    current = co_await std::move(reading);
  }

  RivuAccountWorkspaceSettingsUpdate write = accountUpdateFrom(current);
  write.ticketWorkProfileAssignment = std::move(assignment);
  write.ticketWorkProfileBackend = std::move(backend);
  write.ticketWorkProfileTier = std::move(tier);
  QCoro::Task<RivuWorkspaceSettings> saving =
      foundation->setAccountWorkspaceSettings(std::move(write));
  RivuWorkspaceSettings saved = co_await std::move(saving);
  // The write carries no review choice, so the current one is copied over. Otherwise the
  // remembered value would hold whatever the reply had, and the next updateWorkspaceSettings would
  // compare against that when deciding whether to write the policy.
  saved.skipReviews = current.skipReviews;
  if (auto self = guard.lock()) self->remember(organizationId, saved);
  co_return saved;
}

// The list and the close are both put in before the stream is returned, so this relies on the
// single-listener controller keeping them until someone listens.
Stream<std::vector<RivuModelOption>> RivuWorkspaceSettingsFamily::observeModelCatalog() {
  StreamController<std::vector<RivuModelOption>> catalog(StreamKind::SingleListener);
  catalog.add({});
  catalog.close();
  return catalog.stream();
}

}  // namespace trevix
