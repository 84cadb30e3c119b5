/*
 * Converts a job between its map form and RivuJob, and derives answers about its status and
 * running time. fromMap resolves the two alias statuses to ordinary ones and keeps the stored text
 * in rawStoredStatus, from which toMap restores the stored form. The status questions build on
 * isActivelyWorking and hasStartTime, and the duration builds on runStartedAtIso8601. The fields
 * are const, so a decoded job stays as it was read.
 */
#include "models/rivu_job.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/record_time.h"

namespace trevix {

namespace {

// The queued alias stands for plain "queued", while the claimed alias leaves the real status to
// the separate "claimedStatus" entry.
constexpr std::string_view kQueuedAlias = "queued_v2";
constexpr std::string_view kClaimedAlias = "claimed_v2";

// An empty string counts the same as an absent one.
bool presentAndNotEmpty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Only maps are kept; absent stays absent.
std::shared_ptr<const Value> checkpointMaps(const FieldReader& r) {
  const Value& list = r.value("checkpoints");
  if (list.is_null()) return nullptr;
  // Null gives a null pointer, but any other value that isn't a list is reported as a failure.
  if (!list.is_array()) r.fail("list", "checkpoints");
  Value maps = Value::array();
  // Elements that aren't maps are dropped without an error, so the result can be shorter than the
  // stored list, and is an empty list rather than null when nothing remains.
  for (const Value& element : list) {
    if (element.is_object()) maps.push_back(element);
  }
  return std::make_shared<const Value>(std::move(maps));
}

}  // namespace

RivuJob RivuJob::fromMap(const Value& map) {
  return fromMap(map, ValuePath("job"));
}

RivuJob RivuJob::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  const std::string stored = r.text("status");
  std::string statusText = stored;
  if (stored == kQueuedAlias) statusText = "queued";
  // For example, "claimed_v2" with claimedStatus "reviewing" decodes as reviewing; "working" is
  // the fallback.
  if (stored == kClaimedAlias) statusText = r.text("claimedStatus", "working");
  const bool isAlias = stored == kQueuedAlias || stored == kClaimedAlias;
  // A status name that the enum doesn't know becomes idle. rawStoredStatus is set for the two
  // aliases only, so toMap writes every other job by its enum name.
  return RivuJob{
      .id = r.text("id"),
      .projectId = r.text("projectId"),
      .ticketId = r.text("ticketId"),
      .status = enumFromName<RivuJobStatus>(statusText).value_or(RivuJobStatus::idle),
      .rawStoredStatus = isAlias ? std::optional<std::string>(stored) : std::nullopt,
      .workerThreadId = r.optionalText("workerThreadId"),
      .managerThreadId = r.optionalText("managerThreadId"),
      .reviewerThreadId = r.optionalText("reviewerThreadId"),
      .publisherThreadId = r.optionalText("publisherThreadId"),
      .currentStep = r.text("currentStep"),
      .etaIso8601 = r.optionalTime("etaIso8601"),
      .startedAtIso8601 = r.optionalTime("startedAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
      .prUrl = r.optionalText("prUrl"),
      .previewUrl = r.optionalText("previewUrl"),
      .deployUrl = r.optionalText("deployUrl"),
      .blocker = r.optionalText("blocker"),
      .initialManagerMessage = r.optionalText("initialManagerMessage"),
      .pausedThreadId = r.optionalText("pausedThreadId"),
      .pausedFromStatus = r.optionalText("pausedFromStatus"),
      .pausedAtIso8601 = r.optionalTime("pausedAtIso8601"),
      .pausedDurationMillis = r.optionalNumber("pausedDurationMillis"),
      .executionIdleStartedAtIso8601 = r.optionalTime("executionIdleStartedAtIso8601"),
      .executionId = r.optionalText("executionId"),
      .recoveryReason = r.optionalText("recoveryReason"),
      .candidateValidationId = r.optionalText("candidateValidationId"),
      .queuedAtIso8601 = r.optionalTime("queuedAtIso8601"),
      .leaseOwner = r.optionalText("leaseOwner"),
      .leaseToken = r.optionalText("leaseToken"),
      .leaseExpiresAtIso8601 = r.optionalTime("leaseExpiresAtIso8601"),
      .checkpoints = checkpointMaps(r),
      .agentBackend = r.optionalText("agentBackend"),
      .candidateReadyId = r.optionalText("candidateReadyId"),
      .startRequestedAtIso8601 = r.optionalTime("startRequestedAtIso8601"),
      .startDeadlineAtIso8601 = r.optionalTime("startDeadlineAtIso8601"),
  };
}

Value RivuJob::toMap() const {
  FieldWriter w(36);
  w.text("id", id).text("projectId", projectId).text("ticketId", ticketId);
  // Writing the alias back keeps the round trip exact: a claimed job in review gives status
  // "claimed_v2" plus claimedStatus "reviewing". The queued alias needs no second entry, because
  // fromMap always reads it as queued.
  if (rawStoredStatus) {
    w.text("status", *rawStoredStatus);
    if (*rawStoredStatus == kClaimedAlias) w.enumName("claimedStatus", status);
  } else {
    w.enumName("status", status);
  }
  return w.optionalText("workerThreadId", workerThreadId)
      .optionalText("managerThreadId", managerThreadId)
      .optionalText("reviewerThreadId", reviewerThreadId)
      .optionalText("publisherThreadId", publisherThreadId)
      .text("currentStep", currentStep)
      .optionalText("etaIso8601", etaIso8601)
      .optionalText("startedAtIso8601", startedAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .optionalText("prUrl", prUrl)
      .optionalText("previewUrl", previewUrl)
      .optionalText("deployUrl", deployUrl)
      .optionalText("blocker", blocker)
      .optionalText("initialManagerMessage", initialManagerMessage)
      .optionalText("pausedThreadId", pausedThreadId)
      .optionalText("pausedFromStatus", pausedFromStatus)
      .optionalText("pausedAtIso8601", pausedAtIso8601)
      .optionalInteger("pausedDurationMillis", pausedDurationMillis)
      .optionalText("executionIdleStartedAtIso8601", executionIdleStartedAtIso8601)
      .optionalText("executionId", executionId)
      .optionalText("recoveryReason", recoveryReason)
      .optionalText("candidateValidationId", candidateValidationId)
      .optionalText("queuedAtIso8601", queuedAtIso8601)
      .optionalText("leaseOwner", leaseOwner)
      .optionalText("leaseToken", leaseToken)
      .optionalText("leaseExpiresAtIso8601", leaseExpiresAtIso8601)
      .map("checkpoints", checkpoints)
      .optionalText("agentBackend", agentBackend)
      .optionalText("candidateReadyId", candidateReadyId)
      .textIfPresent("startRequestedAtIso8601", startRequestedAtIso8601)
      .textIfPresent("startDeadlineAtIso8601", startDeadlineAtIso8601)
      .take();
}

bool RivuJob::isActivelyWorking() const {
  // Approved still counts as working, while queued, paused, blocked and needsHuman don't. A status
  // added to the enum lands in the default and counts as not working until it is listed here.
  switch (status) {
    case RivuJobStatus::working:
    case RivuJobStatus::workerComplete:
    case RivuJobStatus::reviewing:
    case RivuJobStatus::changesRequested:
    case RivuJobStatus::approved:
    case RivuJobStatus::validating:
    case RivuJobStatus::previewing:
    case RivuJobStatus::merging:
      return true;
    default:
      return false;
  }
}

bool RivuJob::hasStartTime() const {
  return presentAndNotEmpty(startedAtIso8601);
}

bool RivuJob::preventsTicketDeletion() const {
  // Approved is the one active status that doesn't block deletion by itself.
  if (isActivelyWorking() && status != RivuJobStatus::approved) return true;
  // A queued job blocks deletion only once it has a start time.
  if (status == RivuJobStatus::queued && hasStartTime()) return true;
  return status == RivuJobStatus::needsHuman || status == RivuJobStatus::merged ||
         status == RivuJobStatus::deployed;
}

bool RivuJob::isWaitingForHost() const {
  // Either sign is enough for a queued job: a start time, or the step text "waitingForHost".
  return status == RivuJobStatus::queued && (hasStartTime() || currentStep == "waitingForHost");
}

bool RivuJob::isWaitingForDelivery() const {
  // This is a narrower case of waiting for the host, told apart by a candidate validation id.
  return isWaitingForHost() && presentAndNotEmpty(candidateValidationId);
}

std::optional<std::string> RivuJob::runStartedAtIso8601() const {
  if (!startedAtIso8601) return std::nullopt;
  const auto start = parseRecordTime(text::trim(*startedAtIso8601));
  if (!start) return std::nullopt;
  // A missing or negative pause counts as zero, so the start never moves backwards. For example, a
  // start at 10:00:00 with 90000 ms paused gives 10:01:30.
  const std::int64_t paused = std::max<std::int64_t>(pausedDurationMillis.value_or(0), 0);
  return formatRecordTime(*start + std::chrono::milliseconds(paused));
}

std::optional<std::int64_t> RivuJob::inactiveExecutionDurationMillis() const {
  if (isActivelyWorking()) return std::nullopt;
  // This start already includes the paused time, so the difference below leaves pauses out:
  // started 10:00, paused 5 minutes, idle at 10:30 gives 25 minutes, or 1500000 ms.
  const auto start = parseRecordTime(runStartedAtIso8601());
  std::optional<Instant> idle;
  // When the idle time is present it decides alone; the pause time isn't tried even if the idle
  // text fails to parse.
  if (executionIdleStartedAtIso8601) {
    idle = parseRecordTime(executionIdleStartedAtIso8601);
  } else if (status == RivuJobStatus::paused) {
    idle = parseRecordTime(pausedAtIso8601);
  }
  if (!start || !idle) return std::nullopt;
  // An idle time before the shifted start gives 0: started 10:00, paused 40 minutes, idle at 10:30
  // would otherwise be minus 10 minutes.
  return std::max<std::int64_t>(wholeMillisecondsBetween(*start, *idle), 0);
}

}  // namespace trevix
