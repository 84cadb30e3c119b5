/*
 * Converts prune summaries and their removal records to and from maps for storage. Writing derives
 * the removal totals from the list of records; reading rebuilds that list and ignores the stored
 * totals. Times are strict and fail the whole read, while some other fields fall back to defaults.
 */
#include "platform/cache/rivu_cache_prune_summary.h"

#include "base/field_reader.h"
#include "base/value_path.h"

namespace trevix {

namespace {

// Text that does not parse as a time is reported under the path of its key, so the error points at
// the exact field.
Instant requiredTime(const FieldReader& r, const char* key) {
  const std::optional<Instant> time = parseIso8601(r.lenientText(key));
  if (!time) throw RecordDecodeError("an ISO-8601 time", r.path().child(key));
  return *time;
}

// The path is a parameter so that errors name the place of the record, whether it is read alone or
// as an element of a summary. An unknown family turns into agentPreviewBuilds and would be written
// back under that name.
RivuCacheRemovalRecord removalFromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuCacheRemovalRecord{
      .entryId = r.text("entryId"),
      .family = RivuCachePruneSummaryFamily::parse(r.text("family")),
      .reason = r.text("reason"),
      .bytes = r.number("bytes"),
      .lastAccessedAt = requiredTime(r, "lastAccessedAt"),
  };
}

}  // namespace

Value RivuCacheRemovalRecord::toMap() const {
  Value map = Value::object();
  map["entryId"] = entryId;
  map["family"] = std::string(rivuCacheFamilyName(family));
  map["reason"] = reason;
  map["bytes"] = bytes;
  map["lastAccessedAt"] = lastAccessedAt.toIso8601();
  return map;
}

RivuCacheRemovalRecord RivuCacheRemovalRecord::fromMap(const Value& map) {
  return removalFromMap(map, ValuePath("removal"));
}

std::int64_t RivuCachePruneSummary::removedBytes() const {
  std::int64_t total = 0;
  for (const RivuCacheRemovalRecord& record : removedEntries) total += record.bytes;
  return total;
}

Value RivuCachePruneSummary::toMap() const {
  Value removed = Value::array();
  for (const RivuCacheRemovalRecord& record : removedEntries) removed.push_back(record.toMap());
  Value map = Value::object();
  map["schemaVersion"] = 1;
  map["runId"] = runId;
  map["startedAt"] = startedAt.toIso8601();
  map["completedAt"] = completedAt.toIso8601();
  map["status"] = status;
  map["policySource"] = policySource;
  map["totalBytesBefore"] = totalBytesBefore;
  map["totalBytesAfter"] = totalBytesAfter;
  map["knownEntryCount"] = knownEntryCount;
  map["unsafeEntryCount"] = unsafeEntryCount;
  map["activeEntryCount"] = activeEntryCount;
  map["recentEntryCount"] = recentEntryCount;
  // The count and the bytes come from the same list as the records, so the three agree: records of
  // 300 and 200 bytes give a count of 2 and 500 bytes.
  map["removedEntryCount"] = static_cast<std::int64_t>(removedEntries.size());
  map["removedBytes"] = removedBytes();
  map["removedEntries"] = std::move(removed);
  map["unresolvedGlobalBytes"] = unresolvedGlobalBytes;
  // The key differs from the member name and must stay the same as the one fromMap() reads. It is
  // left out when there is no code, so its presence marks a recorded failure.
  if (failureCode) map["failureRivu"] = *failureCode;
  return map;
}

RivuCachePruneSummary RivuCachePruneSummary::fromMap(const Value& map) {
  const ValuePath path("summary");
  const FieldReader r(map, path);
  // A summary without a status reads as "failed", so an incomplete record does not pass for a
  // finished run; a missing policy source reads as "builtIn".
  RivuCachePruneSummary summary{
      .runId = r.text("runId"),
      .startedAt = requiredTime(r, "startedAt"),
      .completedAt = requiredTime(r, "completedAt"),
      .status = r.text("status", "failed"),
      .policySource = r.text("policySource", "builtIn"),
      .totalBytesBefore = r.number("totalBytesBefore"),
      .totalBytesAfter = r.number("totalBytesAfter"),
      .knownEntryCount = r.number("knownEntryCount"),
      .unsafeEntryCount = r.number("unsafeEntryCount"),
      .activeEntryCount = r.number("activeEntryCount"),
      .recentEntryCount = r.number("recentEntryCount"),
      .removedEntries = {},
      .unresolvedGlobalBytes = r.number("unresolvedGlobalBytes"),
      .failureCode = r.optionalText("failureRivu"),
  };
  // A list of anything else reads as empty; elements that are not maps are skipped.
  if (const Value& removed = r.value("removedEntries"); removed.is_array()) {
    const ValuePath listPath = r.path().child("removedEntries");
    for (std::size_t i = 0; i < removed.size(); ++i) {
      const Value& element = removed[i];
      if (!element.is_object()) continue;
      // The index is the position in the stored list, skipped elements included: in a list of a
      // number and then a map, the map is reported as index 1. A map with a bad time is not
      // skipped but throws and ends the whole read.
      summary.removedEntries.push_back(removalFromMap(element, listPath.index(i)));
    }
  }
  return summary;
}

}  // namespace trevix
