/*
 * Maps a host's enrolment, registration and heartbeat to wire maps and back. Registration and
 * heartbeat share the launch fields and the helpers here, so texts, flags and capabilities follow
 * one set of rules in both. Requests are checked as they are read, not as they are written.
 * Answers are read strictly where the client needs the value and leniently elsewhere.
 */
#include "backend/contract/host_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

namespace {

constexpr std::size_t kMaximumHostTextLength = 200;  // UTF-16 code units

// A short text of the host's document: trimmed; absent, null or blank reads absent.
std::optional<std::string> hostText(const FieldReader& r, const char* key) {
  const std::optional<std::string> given = r.optionalText(key);
  if (!given) return std::nullopt;
  // Trimming comes before the length check, so 200 letters with spaces around them pass while 201
  // letters fail. The blank test comes after it too, which is how "   " ends up absent.
  std::string trimmed = text::trim(*given);
  if (text::utf16Length(trimmed) > kMaximumHostTextLength) r.fail("a shorter text", key);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<Value> capabilitiesOf(const FieldReader& r) {
  const Value& given = r.value("capabilities");
  // Null means not given, while an empty map is kept as a value of its own; a list or a text
  // fails. The contents of the map are not checked here.
  if (given.is_null()) return std::nullopt;
  if (!given.is_object()) r.fail("map", "capabilities");
  return given;
}

bool requiredFlag(const FieldReader& r, const char* key) {
  // False is a proper answer and passes; only a flag that was not given fails here, so a host
  // cannot leave its eligibility unsaid.
  const std::optional<bool> flag = r.optionalFlag(key);
  if (!flag) r.fail("flag", key);
  return *flag;
}

}  // namespace

Value EnrollHost::Request::toMap() const {
  FieldWriter writer(2);
  installation.writeTo(writer);
  return writer.take();
}

// The installation type reads its own fields from the top level of the payload, as toMap writes
// them there without a nested map.
EnrollHost::Request EnrollHost::Request::fromMap(const Value& map) {
  return Request{.installation = HostInstallation::readFrom(payloadReader(map))};
}

Value EnrollHost::Answer::toMap() const {
  return FieldWriter(2).flag("enrolled", enrolled).text("hostId", hostId).take();
}

EnrollHost::Answer EnrollHost::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.enrolled = r.trueTest("enrolled"), .hostId = r.lenientText("hostId")};
}

// Absent capabilities are written as an explicit null, whereas a heartbeat leaves the key out.
// capabilitiesOf reads both as absent.
Value RegisterHost::Request::toMap() const {
  FieldWriter writer(14);
  launch.writeTo(writer);
  return writer.text("displayName", displayName)
      .text("platform", platform)
      .optionalText("deviceFamily", deviceFamily)
      .optionalText("osVersion", osVersion)
      .optionalText("architecture", architecture)
      .optionalText("appVersion", appVersion)
      .optionalText("appBuildNumber", appBuildNumber)
      .optionalText("updateChannel", updateChannel)
      .flag("sessionEligible", sessionEligible)
      .optionalText("sessionIneligibilityReason", sessionIneligibilityReason)
      .value("capabilities", capabilities ? *capabilities : Value(nullptr))
      .take();
}

RegisterHost::Request RegisterHost::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.launch = HostLaunch::readFrom(r),
                 .displayName = hostText(r, "displayName").value_or(""),
                 .platform = hostText(r, "platform").value_or(""),
                 .deviceFamily = hostText(r, "deviceFamily"),
                 .osVersion = hostText(r, "osVersion"),
                 .architecture = hostText(r, "architecture"),
                 .appVersion = hostText(r, "appVersion"),
                 .appBuildNumber = hostText(r, "appBuildNumber"),
                 .updateChannel = hostText(r, "updateChannel"),
                 .sessionEligible = requiredFlag(r, "sessionEligible"),
                 .sessionIneligibilityReason = hostText(r, "sessionIneligibilityReason"),
                 .capabilities = capabilitiesOf(r)};
}

Value RegisterHost::Answer::toMap() const {
  return FieldWriter(5)
      .text("hostId", hostId)
      .text("sessionId", sessionId)
      .text("accountId", accountId)
      .text("registeredAtIso8601", registeredAt.toIso8601())
      .textIfPresent("serviceRevision", serviceRevision)
      .take();
}

// The three ids must be present and not empty, since the client goes on to use them; the service
// revision is optional and cannot fail the answer.
RegisterHost::Answer RegisterHost::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  std::optional<std::string> revision = r.lenientText("serviceRevision");
  // Lenient reading yields empty text for a missing revision, so blank is turned back into absent.
  // Trimming serves only this test: " r1 " is kept with its spaces.
  if (text::trim(*revision).empty()) revision.reset();
  return Answer{.hostId = nonEmptyText(r, "hostId"),
                .sessionId = nonEmptyText(r, "sessionId"),
                .accountId = nonEmptyText(r, "accountId"),
                .registeredAt = instantField(r, "registeredAtIso8601"),
                .serviceRevision = std::move(revision)};
}

Value HeartbeatHost::Request::toMap() const {
  FieldWriter writer(6);
  launch.writeTo(writer);
  // Left out when absent, so a heartbeat without capabilities differs on the wire from one that
  // sends an empty map.
  if (capabilities) writer.value("capabilities", *capabilities);
  return writer.flag("sessionEligible", sessionEligible)
      .optionalText("sessionIneligibilityReason", sessionIneligibilityReason)
      .take();
}

// The eligibility flag is required in each heartbeat, not only at registration; the capabilities
// may be omitted.
HeartbeatHost::Request HeartbeatHost::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.launch = HostLaunch::readFrom(r),
                 .capabilities = capabilitiesOf(r),
                 .sessionEligible = requiredFlag(r, "sessionEligible"),
                 .sessionIneligibilityReason = hostText(r, "sessionIneligibilityReason")};
}

// The time travels as ISO 8601 text under a key that fromMap must match, because it is the one
// field read there without leniency.
Value HeartbeatHost::Answer::toMap() const {
  return FieldWriter(3)
      .text("hostId", hostId)
      .text("sessionId", sessionId)
      .text("lastSeenAtIso8601", lastSeenAt.toIso8601())
      .take();
}

HeartbeatHost::Answer HeartbeatHost::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // Only the time is the client's: the echoes are for the record.
  return Answer{.hostId = r.lenientText("hostId"),
                .sessionId = r.lenientText("sessionId"),
                .lastSeenAt = instantField(r, "lastSeenAtIso8601")};
}

}  // namespace trevix::contract
