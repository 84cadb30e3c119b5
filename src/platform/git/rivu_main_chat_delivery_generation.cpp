/*
 * Checks, compares, advances and serialises the record of one delivery generation. The constructor
 * is the single gate: parsed maps and updated copies alike are handed to it as plain fields and
 * come out normalised, or an exception leaves no object behind. Updates never change the record in
 * place; they refuse a time older than the current one, copy the fields, overwrite some and
 * construct again. The map form can be read back through the same gate, so stored data meets the
 * same rules as fresh data.
 */
#include "platform/git/rivu_main_chat_delivery_generation.h"

#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include "base/field_reader.h"
#include "base/text.h"

#include <QtCore/QUrl>

namespace trevix {

namespace {
[[noreturn]] void fail(const char* code, const char* message) {
  throw RivuPlatformFoundationException(code, message);
}

bool isHttpsUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}
}  // namespace

RivuMainChatDeliveryGeneration::RivuMainChatDeliveryGeneration(Fields fields)
    : m(std::move(fields)) {
  // Each check's return value is stored back, so later comparisons and toMap work on the checked
  // form, not on the caller's text.
  m.generationId = RivuPathSafety::requireSafePathSegment("mainChatGenerationId", m.generationId);
  m.branchRef = RivuPathSafety::requireGitReference("mainChatBranchRef", m.branchRef);
  m.baseRevision = RivuPathSafety::requireGitObjectId("mainChatBaseRevision", m.baseRevision);
  m.headRevision = RivuPathSafety::requireGitObjectId("mainChatHeadRevision", m.headRevision);
  if (m.latestCheckpointId) {
    m.latestCheckpointId =
        RivuPathSafety::requireSafePathSegment("mainChatLatestCheckpointId", *m.latestCheckpointId);
  }
  if (m.providerRepositoryId) {
    // Trimming comes first, so an identity of only spaces becomes empty and is refused; it is not
    // treated as absent. The search for '\0' works because std::string carries its length and can
    // hold a NUL in the middle.
    m.providerRepositoryId = text::trim(*m.providerRepositoryId);
    if (m.providerRepositoryId->empty() ||
        m.providerRepositoryId->find('\0') != std::string::npos) {
      fail("main_chat_provider_repository_id_invalid",
           "The Main Chat provider repository identity is invalid.");
    }
  }
  if (m.pullRequestUrl) {
    m.pullRequestUrl = text::trim(*m.pullRequestUrl);
    if (!isHttpsUrl(*m.pullRequestUrl)) {
      fail("main_chat_pull_request_url_invalid", "The Main Chat pull request URL must be HTTPS.");
    }
  }
  // The three pull request fields are present together or not at all. A number and a URL without a
  // repository count 2 and are refused; 0 and 3 pass. hasCompatiblePullRequestMirror relies on
  // this when it looks at the number alone.
  const int mirrorFields = int(m.providerRepositoryId.has_value()) +
                           int(m.pullRequestNumber.has_value()) +
                           int(m.pullRequestUrl.has_value());
  if (mirrorFields != 0 && mirrorFields != 3) {
    fail("main_chat_pull_request_identity_incomplete",
         "A Main Chat pull request mirror must include its repository, number, and URL together.");
  }
  if (m.pullRequestNumber && *m.pullRequestNumber <= 0) {
    fail("main_chat_pull_request_number_invalid", "A Main Chat pull request number must be positive.");
  }
  // Equal times are accepted, so a record that has not been updated since its creation is valid.
  if (m.updatedAt < m.createdAt) {
    fail("main_chat_generation_timestamp_invalid",
         "A Main Chat delivery generation cannot be updated before it was created.");
  }
}

// Leaves out revisions, checkpoint, pull request and times, because those move on while the
// generation stays the same. RivuMainChatLaneState::requireBelongsTo uses it to match a stored
// state with a descriptor.
bool RivuMainChatDeliveryGeneration::hasSameGitIdentityAs(
    const RivuMainChatDeliveryGeneration& other) const {
  return m.generationId == other.m.generationId && m.branchRef == other.m.branchRef;
}

bool RivuMainChatDeliveryGeneration::hasCompatiblePullRequestMirror(
    const RivuMainChatDeliveryGeneration& other) const {
  if (!m.pullRequestNumber || !other.m.pullRequestNumber) return true;
  return m.providerRepositoryId == other.m.providerRepositoryId &&
         m.pullRequestNumber == other.m.pullRequestNumber &&
         m.pullRequestUrl == other.m.pullRequestUrl;
}

// The constructor compares updatedAt only with createdAt, so it cannot see a step backwards. With
// createdAt 10 and updatedAt 20, a time of 15 would pass there but is refused here; 20 itself is
// allowed.
void RivuMainChatDeliveryGeneration::requireMonotonicUpdate(Instant time) const {
  if (time < m.updatedAt) {
    fail("main_chat_generation_update_stale",
         "A Main Chat delivery generation update cannot predate its current recovery record.");
  }
}

// Base and head revision are both strings and both must be object ids, so swapping the arguments
// compiles and passes validation. Any pull request mirror is carried over unchanged.
RivuMainChatDeliveryGeneration RivuMainChatDeliveryGeneration::recordCheckpoint(
    const std::string& baseRevision, const std::string& checkpointId, Instant time,
    const std::string& headRevision) const {
  requireMonotonicUpdate(time);
  Fields f = m;
  f.baseRevision = baseRevision;
  f.headRevision = headRevision;
  f.latestCheckpointId = checkpointId;
  f.updatedAt = time;
  return RivuMainChatDeliveryGeneration(std::move(f));
}

// Replaces an earlier mirror without comparing the two; that question belongs to
// hasCompatiblePullRequestMirror. Base revision and latest checkpoint are kept. All three mirror
// fields are set together, as the constructor demands.
RivuMainChatDeliveryGeneration RivuMainChatDeliveryGeneration::recordPullRequest(
    std::int64_t pullRequestNumber, Instant time, const std::string& providerRepositoryId,
    const std::string& headRevision, const std::string& pullRequestUrl) const {
  requireMonotonicUpdate(time);
  Fields f = m;
  f.headRevision = headRevision;
  f.providerRepositoryId = providerRepositoryId;
  f.pullRequestNumber = pullRequestNumber;
  f.pullRequestUrl = pullRequestUrl;
  f.updatedAt = time;
  return RivuMainChatDeliveryGeneration(std::move(f));
}

Value RivuMainChatDeliveryGeneration::toMap() const {
  Value map = Value::object();
  map["generationId"] = m.generationId;
  map["branchRef"] = m.branchRef;
  map["baseRevision"] = m.baseRevision;
  map["headRevision"] = m.headRevision;
  // An absent optional leaves its key out of the map instead of writing a null.
  if (m.latestCheckpointId) map["latestCheckpointId"] = *m.latestCheckpointId;
  if (m.providerRepositoryId) map["providerRepositoryId"] = *m.providerRepositoryId;
  if (m.pullRequestNumber) map["pullRequestNumber"] = *m.pullRequestNumber;
  if (m.pullRequestUrl) map["pullRequestUrl"] = *m.pullRequestUrl;
  map["createdAt"] = m.createdAt.toIso8601();
  map["updatedAt"] = m.updatedAt.toIso8601();
  return map;
}

// For a record that is the top value itself. RivuMainChatLaneState passes a child path instead,
// because there the record is nested.
RivuMainChatDeliveryGeneration RivuMainChatDeliveryGeneration::fromMap(const Value& map) {
  return fromMap(map, ValuePath("generation"));
}

RivuMainChatDeliveryGeneration RivuMainChatDeliveryGeneration::fromMap(const Value& map,
                                                                       const ValuePath& path) {
  const FieldReader r(map, path);
  // Designated initialisers must follow the order in which Fields declares its members, so a new
  // field goes in the same position in both places.
  return RivuMainChatDeliveryGeneration(Fields{
      .generationId = r.requiredText("generationId"),
      .branchRef = r.requiredText("branchRef"),
      .baseRevision = r.requiredText("baseRevision"),
      .headRevision = r.requiredText("headRevision"),
      .latestCheckpointId = r.optionalText("latestCheckpointId"),
      .providerRepositoryId = r.optionalText("providerRepositoryId"),
      .pullRequestNumber = r.optionalInteger("pullRequestNumber"),
      .pullRequestUrl = r.optionalText("pullRequestUrl"),
      .createdAt = parseIso8601Strict(r.requiredText("createdAt")),
      .updatedAt = parseIso8601Strict(r.requiredText("updatedAt")),
  });
}

}  // namespace trevix
