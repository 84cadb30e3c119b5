#include "platform/cache/rivu_cache_prune_summary.h"

#include "base/error.h"

#include <cmath>
#include <limits>

namespace trevix {

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& expected) {
  throw Error("invalid_cache_summary", "Expected " + expected + " at " + where + ".");
}

const Value* find(const Value& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

std::string readText(const Value& map, const char* key, const std::string& fallback,
                     const std::string& where) {
  const Value* value = find(map, key);
  if (value == nullptr) return fallback;
  if (!value->is_string()) fail(where + "." + key, "text");
  return value->get<std::string>();
}

// Integral or real, truncated toward zero.
std::int64_t readInteger(const Value& map, const char* key, const std::string& where) {
  const Value* value = find(map, key);
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {
    if (const std::optional<std::int64_t> integer = integerValue(*value)) return *integer;
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value->is_number_float()) {
    const double real = std::trunc(value->get<double>());
    if (!std::isfinite(real)) fail(where + "." + key, "a finite number");
    if (real >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (real <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real);
  }
  fail(where + "." + key, "a number");
}

Instant readTime(const Value& map, const char* key, const std::string& where) {
  const Value* value = find(map, key);
  if (value == nullptr || !value->is_string()) fail(where + "." + key, "an ISO-8601 time");
  const std::optional<Instant> time = parseIso8601(value->get<std::string>());
  if (!time) fail(where + "." + key, "an ISO-8601 time");
  return *time;
}

RivuCacheRemovalRecord removalFromMap(const Value& map, const std::string& where) {
  if (!map.is_object()) fail(where, "a map");
  RivuCacheRemovalRecord record;
  record.entryId = readText(map, "entryId", "", where);
  record.family = RivuCachePruneSummaryFamily::parse(readText(map, "family", "", where));
  record.reason = readText(map, "reason", "", where);
  record.bytes = readInteger(map, "bytes", where);
  record.lastAccessedAt = readTime(map, "lastAccessedAt", where);
  return record;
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
  return removalFromMap(map, "removal");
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
  map["removedEntryCount"] = static_cast<std::int64_t>(removedEntries.size());
  map["removedBytes"] = removedBytes();
  map["removedEntries"] = std::move(removed);
  map["unresolvedGlobalBytes"] = unresolvedGlobalBytes;
  if (failureCode) map["failureRivu"] = *failureCode;
  return map;
}

RivuCachePruneSummary RivuCachePruneSummary::fromMap(const Value& map) {
  const std::string where = "summary";
  if (!map.is_object()) fail(where, "a map");
  RivuCachePruneSummary summary;
  summary.runId = readText(map, "runId", "", where);
  summary.startedAt = readTime(map, "startedAt", where);
  summary.completedAt = readTime(map, "completedAt", where);
  summary.status = readText(map, "status", "failed", where);
  summary.policySource = readText(map, "policySource", "builtIn", where);
  summary.totalBytesBefore = readInteger(map, "totalBytesBefore", where);
  summary.totalBytesAfter = readInteger(map, "totalBytesAfter", where);
  summary.knownEntryCount = readInteger(map, "knownEntryCount", where);
  summary.unsafeEntryCount = readInteger(map, "unsafeEntryCount", where);
  summary.activeEntryCount = readInteger(map, "activeEntryCount", where);
  summary.recentEntryCount = readInteger(map, "recentEntryCount", where);
  if (const Value* removed = find(map, "removedEntries"); removed && removed->is_array()) {
    for (std::size_t i = 0; i < removed->size(); ++i) {
      const Value& element = (*removed)[i];
      if (!element.is_object()) continue;
      summary.removedEntries.push_back(
          removalFromMap(element, where + ".removedEntries[" + std::to_string(i) + "]"));
    }
  }
  summary.unresolvedGlobalBytes = readInteger(map, "unresolvedGlobalBytes", where);
  if (find(map, "failureRivu") != nullptr) {
    summary.failureCode = readText(map, "failureRivu", "", where);
  }
  return summary;
}

}  // namespace trevix
