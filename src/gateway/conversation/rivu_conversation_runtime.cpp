// The live runtime stream: each conversation key's live entry per stream kind, written whole for
// a new execution and patched with what changed after that, with clock-only changes held back to
// one keep-alive per 30 s, and marked terminal when the work ends.

#include "gateway/conversation/rivu_conversation_runtime.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/failure_codes.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_read_telemetry.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// The stream kind is the last part of an entry's path, so a turn's entry and a ticket run's entry
// under the same "ticket-<id>" key stay apart. The clear methods must name the same kind as the
// stream methods, or they would look for the entry under another path.
constexpr std::string_view kConversationStream = "conversation";
constexpr std::string_view kSourceStream = "source";

// writeRuntime and finishRuntime both build their path here, so an entry is ended where it was
// written. The three ids go through the identifier check first; the stream kind is used as it
// comes.
std::string runtimePath(const std::string& organizationId, const std::string& projectId,
                        const std::string& conversationId, const std::string& streamKind) {
  return contract::conversationRuntimePath(
      RivuFoundationPaths::identifier(organizationId, "organizationId"),
      RivuFoundationPaths::identifier(projectId, "projectId"),
      RivuFoundationPaths::identifier(conversationId, "conversationId"), streamKind);
}

// A turn that targets a ticket is published under the ticket's key, not under the conversation's:
// ticket "42" gives "ticket-42". streamTurn and clearTurn must both use this, or the entry would
// not be found when the turn ends.
std::string conversationKeyOf(const RivuProjectConversationTurnLease& lease) {
  return lease.targetTicketId ? "ticket-" + *lease.targetTicketId : lease.conversationId;
}

// A missing key or a value that is not a number counts as 0, so an entry without an epoch or fence
// ranks as the lowest in finishRuntime's comparison.
std::int64_t integerAt(const Value& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_number() ? static_cast<std::int64_t>(it->get<double>()) : 0;
}

// A missing key and an explicit null count as the same value.
bool sameValueAt(const Value& a, const Value& b, const char* key) {
  return a.value(key, Value(nullptr)) == b.value(key, Value(nullptr));
}

}  // namespace

// The cache is held by shared_ptr so that a write in flight can hold its own reference to it. It
// remembers at most kRuntimeCachedPaths entries; a path that drops out is written whole again next
// time.
RivuConversationRuntime::RivuConversationRuntime(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)),
      m_runtimeWrites(std::make_shared<RivuConversationRuntimeWriteCache>(kRuntimeCachedPaths)) {}

// Walks from the last message back to the first, so the newest text survives when the budget runs
// out. With texts of 10,000 and then 9,000 units, the newest keeps its 9,000, which leaves 7,000;
// the older one keeps its last 7,000 units and the loop ends at budget 0. An empty text costs no
// budget but still counts towards the 32 messages.
Value RivuConversationRuntime::boundedAssistantMessages(
    const std::vector<RivuAssistantMessage>& messages) {
  std::vector<Value> taken;
  std::size_t budget = kRuntimeTextBudget;
  for (auto it = messages.rbegin();
       it != messages.rend() && taken.size() < kRuntimeMessageCount && budget >= 1; ++it) {
    std::string kept = it->text;
    if (text::utf16Length(kept) > budget) kept = text::utf16Suffix(kept, budget);
    // The length is measured again after the cut, so the budget falls by what was really kept.
    budget -= text::utf16Length(kept);
    Value message = Value::object();
    message["id"] = it->id;
    message["sequence"] = it->sequence;
    message["text"] = std::move(kept);
    message["phase"] = it->phase;
    message["completed"] = it->completed;
    taken.push_back(std::move(message));
  }
  // The messages were taken newest first; this second reversal restores the order of the input.
  Value list = Value::array();
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) list.push_back(std::move(*it));
  return list;
}

// Builds the whole entry, with null or 0 for what the turn does not have, so that two entries of
// one execution differ only in values that changed. The patch is computed from two results of this
// method, so a new field added here is compared and published without further work.
Value RivuConversationRuntime::runtimeEntryValue(const std::string& accountId,
                                                 const std::string& sessionId,
                                                 const std::string& streamKind,
                                                 std::int64_t executionEpoch,
                                                 std::int64_t leaseFence,
                                                 const RivuProjectConversationLiveTurn& turn) {
  Value entry = Value::object();
  entry["accountId"] = accountId;
  entry["sessionId"] = sessionId;
  entry["organizationId"] = turn.organizationId;
  entry["projectId"] = turn.projectId;
  entry["conversationId"] = turn.conversationId;
  entry["messageId"] = turn.messageId;
  entry["hostId"] = turn.hostId;
  entry["provider"] = nullableText(turn.provider);
  entry["state"] = turn.activity;
  entry["streamKind"] = streamKind;
  // The fragment is cut to its last 16,000 units, on a budget of its own apart from that of the
  // assistant messages.
  entry["fragment"] = turn.fragment
                          ? Value(text::utf16Length(*turn.fragment) > kRuntimeTextBudget
                                      ? text::utf16Suffix(*turn.fragment, kRuntimeTextBudget)
                                      : *turn.fragment)
                          : Value(nullptr);
  entry["assistantMessages"] = boundedAssistantMessages(
      turn.assistantMessages.value_or(std::vector<RivuAssistantMessage>{}));
  entry["executionId"] = nullableText(turn.executionId);
  entry["executionEpoch"] = executionEpoch;
  entry["leaseFence"] = leaseFence;
  entry["sequence"] = turn.sequence.value_or(0);
  entry["updatedAtMillis"] = turn.updatedAt.millisecondsSinceEpoch();
  // Follows from the activity alone, so a publication with a terminal activity ends the entry
  // without finishRuntime.
  entry["terminal"] = RivuProjectConversationLiveTurn::isTerminalActivity(turn.activity);
  return entry;
}

// The patch's keys are paths, so only the entry's own "sequence" is let through: a change at
// "assistantMessages/0/sequence" is real news and returns false. An empty patch also returns true,
// which is why writeRuntime tests for it separately.
bool RivuConversationRuntime::runtimePatchIsRepeat(const RivuConversationRuntimePatch& patch) {
  for (const auto& [key, value] : patch.updates.items()) {
    if (key != "updatedAtMillis" && key != "sequence") return false;
  }
  return true;
}

// Compares the new entry with the one this gateway last wrote, then skips, patches or replaces.
// The database is not read first; the cache stands in for it, so it must hold only values whose
// write succeeded.
QCoro::Task<void> RivuConversationRuntime::writeRuntime(
    std::int64_t executionEpoch, std::int64_t leaseFence, std::string sessionId,
    std::string streamKind, RivuProjectConversationLiveTurn turn) const {
  const std::string accountId = m_calls->currentAccountId();
  const std::string path =
      runtimePath(turn.organizationId, turn.projectId, turn.conversationId, streamKind);
  const Value value =
      runtimeEntryValue(accountId, sessionId, streamKind, executionEpoch, leaseFence, turn);
  // These are copied before the first suspension, because the object behind `this` may be gone
  // when the write resumes.
  const std::shared_ptr<RivuConversationRuntimeWriteCache> cache = m_runtimeWrites;
  const std::shared_ptr<RivuReadTelemetry> telemetry = m_calls->registries()->telemetry;
  const std::shared_ptr<RealtimeDatabase> realtime = m_calls->backend()->services().realtime;

  std::optional<RivuConversationRuntimePatch> patch;
  // A patch is allowed only within one execution: epoch, fence and execution id must all match. If
  // any differs, the whole value is written, so no field or message of the earlier execution stays
  // behind. `last` points into the cache, which a later write may change, so it must not be used
  // after a suspension.
  if (const Value* last = cache->lastWritten(path);
      last && sameValueAt(*last, value, "executionEpoch") &&
      sameValueAt(*last, value, "leaseFence") && sameValueAt(*last, value, "executionId")) {
    patch = RivuConversationRuntimePatch::between(*last, value);
  }
  const std::int64_t updatedAtMillis = value.at("updatedAtMillis").get<std::int64_t>();
  // With the last write at 100,000 ms, a clock-only change at 129,999 is held back and one at
  // 130,000 goes out. A held-back change is not recorded in the cache, so the 30 s run from the
  // last write that reached the database and the next patch covers everything since then.
  if (patch && runtimePatchIsRepeat(*patch)) {
    const std::int64_t published = cache->publishedAt(path).value_or(0);
    const auto keepAlive =
        std::chrono::duration_cast<std::chrono::milliseconds>(kRuntimeKeepAlive).count();
    // An empty patch is dropped however long ago the last write was. The skipped publication is
    // still counted in the telemetry, with true.
    if (patch->empty() || updatedAtMillis - published < keepAlive) {
      telemetry->recordWrite(true);
      co_return;
    }
  }
  const RealtimeReference reference(path);
  try {
    // An update touches only the listed paths and leaves the entry's other fields alone, while a
    // set replaces the entry as a whole.
    if (patch) {
      RealtimeUpdates updates;
      for (const auto& [key, changed] : patch->updates.items()) updates[key] = fromValue(changed);
      co_await realtime->update(reference, std::move(updates));
    } else {
      co_await realtime->set(reference, fromValue(value));
    }
  } catch (...) {
    // The next publication writes the whole value again.
    cache->forget(path);
    throw;
  }
  // Reached only after the database call has succeeded. The full value is remembered, not the
  // patch, so the next comparison starts from the complete entry.
  telemetry->recordWrite(false);
  cache->recordWrite(path, value, updatedAtMillis);
}

QCoro::Task<void> RivuConversationRuntime::streamTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnPublication publication) const {
  // The lease must belong to this very launch, host and session both. Otherwise the publication
  // ends with the aborted code before anything is written.
  if (identity.hostId() != lease.hostId || identity.sessionId() != lease.sessionId) {
    std::rethrow_exception(RivuConversationCalls::projectConversationError(
        std::string(backend_code::kAborted), "stream-project-conversation-turn"));
  }
  RivuProjectConversationLiveTurn turn{
      .organizationId = lease.organizationId,
      .projectId = lease.projectId,
      .conversationId = conversationKeyOf(lease),
      .messageId = publication.messageId,
      .activity = publication.state,
      .updatedAt = m_calls->registries()->clock.now(),
      .hostId = lease.hostId,
      .provider = publication.provider,
      .fragment = publication.fragment,
      .assistantMessages = publication.assistantMessages,
      .executionId = publication.executionId,
      .sequence = publication.sequence,
      .streamKind = std::nullopt,
  };
  // The lease's execution sequence serves as the entry's epoch, with 0 when it has none. Together
  // with the fence it decides whether the next write is a patch or a whole value.
  QCoro::Task<void> writing =
      writeRuntime(lease.executionSequence.value_or(0), lease.fence, identity.sessionId(),
                   std::string(kConversationStream), std::move(turn));
  co_await std::move(writing);
}

QCoro::Task<void> RivuConversationRuntime::streamTicketRun(
    RivuHostLaunchIdentity identity, RivuTicketRunPublication publication) const {
  // The run id takes the place of the message id, which is what clearTicketRun later matches on.
  // The host comes from the identity itself, so the host check in streamSourceTurn holds for this
  // path.
  RivuProjectConversationLiveTurn turn{
      .organizationId = publication.organizationId,
      .projectId = publication.projectId,
      .conversationId = "ticket-" + publication.ticketId,
      .messageId = publication.runId,
      .activity = publication.state,
      .updatedAt = m_calls->registries()->clock.now(),
      .hostId = identity.hostId(),
      .provider = publication.provider,
      .fragment = publication.fragment,
      .assistantMessages = publication.assistantMessages,
      .executionId = publication.executionId,
      .sequence = publication.sequence,
      .streamKind = std::nullopt,
  };
  QCoro::Task<void> streaming = streamSourceTurn(publication.executionEpoch, publication.fence,
                                                 std::move(identity), std::move(turn));
  co_await std::move(streaming);
}

QCoro::Task<void> RivuConversationRuntime::streamSourceTurn(
    std::int64_t executionEpoch, std::int64_t fence, RivuHostLaunchIdentity identity,
    RivuProjectConversationLiveTurn turn) const {
  // Only the host can be compared, as no session is read from the turn; the entry's session is
  // taken from the identity. The check matters for callers that build the turn themselves.
  if (identity.hostId() != turn.hostId) {
    std::rethrow_exception(RivuConversationCalls::projectConversationError(
        std::string(backend_code::kAborted), "stream-source-turn"));
  }
  QCoro::Task<void> writing = writeRuntime(executionEpoch, fence, identity.sessionId(),
                                           std::string(kSourceStream), std::move(turn));
  co_await std::move(writing);
}

QCoro::Task<void> RivuConversationRuntime::finishRuntime(RivuRuntimeFinish finish) const {
  // The path, ids, database and registries are all taken before the first read, so nothing of this
  // object is needed once the coroutine has been suspended.
  const RealtimeReference reference(runtimePath(finish.organizationId, finish.projectId,
                                                finish.conversationId, finish.streamKind));
  const std::string messageId = finish.messageId;
  const std::int64_t fence = finish.fence;
  const std::shared_ptr<RealtimeDatabase> realtime = m_calls->backend()->services().realtime;
  // The registries hold the engine's clock: kept, not the gateway, across the reads below.
  const std::shared_ptr<RivuProjectConversationRegistries> registries = m_calls->registries();
  // The final write is conditional on the entry being exactly what was read, so a newer
  // execution's entry written between the read and the write survives. When the entry changed
  // but still names this message and fence (a late publication of the same execution), the
  // check runs again on the new value, a bounded number of times.
  for (int attempt = 0; attempt < kRuntimeFinishAttempts; ++attempt) {
    const RealtimeSnapshot first = co_await realtime->get(RealtimeQuery(reference));
    const BackendValue read = first.value();
    const Value entry = toValue(read);
    // Nothing is left to do when the entry is gone, names another message or fence, or is already
    // terminal. Repeating a finish is therefore harmless.
    if (!entry.is_object() || entry.value("messageId", Value(nullptr)) != messageId ||
        entry.value("leaseFence", Value(nullptr)) != fence ||
        entry.value("terminal", Value(nullptr)) == true) {
      co_return;
    }
    // Starts from a copy of the entry, so the last text and messages stay readable after the end.
    // The state becomes "completed" whatever activity was shown before.
    Value finished = entry;
    finished["terminal"] = true;
    finished["state"] = "completed";
    finished["updatedAtMillis"] = registries->clock.now().millisecondsSinceEpoch();
    std::exception_ptr failure;
    bool written = false;
    try {
      // The comparison uses the value as it was read, not its converted form, so a conversion
      // difference cannot look like a change. The error is kept in `failure` because co_await is
      // not allowed inside a catch handler.
      written = co_await realtime->compareAndSet(reference, read, fromValue(finished));
    } catch (...) {
      failure = std::current_exception();
    }
    if (written) co_return;
    if (!failure) continue;
    // After an error, a second read tells whether the work is still open. The error is dropped
    // when the entry is gone, already terminal or taken over. From epoch 4 and fence 7, an entry
    // at epoch 5, or at epoch 4 with fence 8, counts as taken over; one still at 4 and 7 and not
    // terminal lets the first error through.
    const RealtimeSnapshot again = co_await realtime->get(RealtimeQuery(reference));
    const Value now = toValue(again.value());
    if (now.is_null()) co_return;
    if (now.is_object()) {
      const std::int64_t epoch = integerAt(now, "executionEpoch");
      const std::int64_t firstEpoch = integerAt(entry, "executionEpoch");
      if (now.value("terminal", Value(nullptr)) == true || epoch > firstEpoch ||
          (epoch == firstEpoch && integerAt(now, "leaseFence") > integerAt(entry, "leaseFence"))) {
        co_return;
      }
    }
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> RivuConversationRuntime::clearTurn(RivuProjectConversationTurnLease lease) const {
  // Key, stream kind, message id and fence must be built as in streamTurn, because finishRuntime
  // changes only an entry that matches them all.
  RivuRuntimeFinish finish{.organizationId = lease.organizationId,
                           .projectId = lease.projectId,
                           .conversationId = conversationKeyOf(lease),
                           .streamKind = std::string(kConversationStream),
                           .messageId = lease.messageId,
                           .fence = lease.fence};
  QCoro::Task<void> finishing = finishRuntime(std::move(finish));
  co_await std::move(finishing);
}

QCoro::Task<void> RivuConversationRuntime::clearTicketRun(RivuTicketRunRuntime run) const {
  // The counterpart of streamTicketRun: same "ticket-" key and source stream, with the run id as
  // the message id.
  RivuRuntimeFinish finish{.organizationId = std::move(run.organizationId),
                           .projectId = std::move(run.projectId),
                           .conversationId = "ticket-" + run.ticketId,
                           .streamKind = std::string(kSourceStream),
                           .messageId = std::move(run.runId),
                           .fence = run.fence};
  QCoro::Task<void> finishing = finishRuntime(std::move(finish));
  co_await std::move(finishing);
}

}  // namespace trevix
