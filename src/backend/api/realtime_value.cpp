/*
 * Converts realtime values between the form a client writes, the stored form and the form a reader
 * sees, and defines the order of keys and values. A write goes through normalize, which checks it
 * and turns lists into keyed maps, then through resolveServerValues, which fills in the time;
 * present rebuilds lists for reading. The functions on stored values descend into maps only, so a
 * list that skipped normalize would be treated as a leaf. indexOf decides what counts as an index,
 * both for rebuilding lists and for ordering keys.
 */
#include "backend/api/realtime_value.h"

#include "backend/api/backend_error.h"
#include "backend/api/realtime_reference.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace trevix::realtime_value {

namespace {

const std::string kServerValueKey = ".sv";

// A map with another key beside ".sv" is no placeholder and gives false; normalizeChecked then
// refuses it, because a key may not hold a dot.
bool isTimestampPlaceholder(const BackendValue::Map& map) {
  if (map.size() != 1 || map.begin()->first != kServerValueKey) return false;
  const BackendValue& kind = map.begin()->second;
  if (kind.kind() == BackendValue::Kind::String && kind.asString() == "timestamp") return true;
  throw backendError(backend_code::kInvalidArgument,
                     "The only server value the realtime tree knows is {\".sv\": \"timestamp\"}.");
}

// The key as a number when it is a whole decimal number written without extra zeros or sign.
std::optional<std::int64_t> indexOf(std::string_view key) {
  // At most 18 characters keeps the number within 64 bits, so from_chars cannot overflow; a longer
  // run of digits counts as a text key.
  if (key.empty() || key.size() > 18) return std::nullopt;
  const bool negative = key.front() == '-';
  const std::string_view digits = negative ? key.substr(1) : key;
  // Each number has one accepted spelling: "0", "7" and "-7" pass, while "-", "-0" and "07" are
  // text keys. present relies on this, as two keys can then never share an index.
  if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || negative))) {
    return std::nullopt;
  }
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return negative ? -value : value;
}

int rank(const BackendValue& value) {
  switch (value.kind()) {
    case BackendValue::Kind::Null:
      return 0;
    case BackendValue::Kind::Boolean:
      return 1;
    case BackendValue::Kind::Integer:
    case BackendValue::Kind::Real:
      return 2;
    case BackendValue::Kind::String:
      return 3;
    default:
      return 4;
  }
}

template <typename T>
int sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

BackendValue serverTimestamp() {
  return BackendValue::Map{{kServerValueKey, "timestamp"}};
}

namespace {

BackendValue normalizeChecked(const BackendValue& value) {
  switch (value.kind()) {
    case BackendValue::Kind::Null:
    case BackendValue::Kind::Boolean:
    case BackendValue::Kind::Integer:
    case BackendValue::Kind::String:
    case BackendValue::Kind::ServerTimestamp:
      return value;
    case BackendValue::Kind::Real:
      if (!std::isfinite(value.asReal())) {
        throw backendError(backend_code::kInvalidArgument,
                           "The realtime tree cannot hold a number that is not finite.");
      }
      return value;
    case BackendValue::Kind::List: {
      BackendValue::Map children;
      const auto& list = value.asList();
      for (std::size_t i = 0; i < list.size(); ++i) {
        BackendValue child = normalizeChecked(list[i]);
        // The key comes from the position in the written list, so a dropped null leaves a gap:
        // ["a", null, "b"] becomes {"0": "a", "2": "b"}.
        if (!child.isNull()) children.emplace(std::to_string(i), std::move(child));
      }
      if (children.empty()) return BackendValue();
      return children;
    }
    case BackendValue::Kind::Map: {
      // Must come before the key check, which would refuse ".sv" for its dot.
      if (isTimestampPlaceholder(value.asMap())) return BackendValue::serverTimestamp();
      BackendValue::Map children;
      for (const auto& [key, child] : value.asMap()) {
        realtime_path::checkKey(key);
        BackendValue normalized = normalizeChecked(child);
        if (!normalized.isNull()) children.emplace(key, std::move(normalized));
      }
      // Emptiness travels upward: {"a": {"b": null}} loses b, then a, and ends as null.
      if (children.empty()) return BackendValue();
      return children;
    }
    default:
      throw backendError(backend_code::kInvalidArgument,
                         "The realtime tree holds only null, booleans, numbers, text, lists and "
                         "maps.");
  }
}

}  // namespace

BackendValue normalize(const BackendValue& value) {
  // Measured first, without recursion: the conversion below recurses once per level.
  if (nestingDepth(value, kMaximumDepth) > kMaximumDepth) {
    throw backendError(
        backend_code::kInvalidArgument,
        "A realtime value may nest at most " + std::to_string(kMaximumDepth) + " levels deep.");
  }
  return normalizeChecked(value);
}

BackendValue resolveServerValues(const BackendValue& normalized, std::int64_t nowMillis) {
  if (normalized.kind() == BackendValue::Kind::ServerTimestamp) return nowMillis;
  if (normalized.kind() != BackendValue::Kind::Map) return normalized;
  BackendValue::Map children;
  for (const auto& [key, child] : normalized.asMap()) {
    children.emplace(key, resolveServerValues(child, nowMillis));
  }
  return children;
}

BackendValue present(const BackendValue& stored) {
  if (stored.kind() != BackendValue::Kind::Map) return stored;
  const auto& map = stored.asMap();
  std::vector<const BackendValue*> elements(map.size(), nullptr);
  bool dense = true;
  for (const auto& [key, child] : map) {
    const auto index = indexOf(key);
    // With n distinct indexes all within 0 to n-1, every slot is filled, so gaps need no check of
    // their own: the keys "0" and "2" make a map of two, and 2 is already out of range.
    if (!index || *index < 0 || std::size_t(*index) >= map.size()) {
      dense = false;
      break;
    }
    elements[std::size_t(*index)] = &child;
  }
  if (dense) {
    BackendValue::List list;
    list.reserve(elements.size());
    for (const BackendValue* element : elements) list.push_back(present(*element));
    return list;
  }
  BackendValue::Map children;
  for (const auto& [key, child] : map) children.emplace(key, present(child));
  return children;
}

BackendValue childAt(const BackendValue& stored, const std::vector<std::string>& segments) {
  // Walks by pointer, so that the levels on the way are not copied. Without segments the result is
  // `stored` itself; a path that runs on below a leaf gives null.
  const BackendValue* current = &stored;
  for (const auto& segment : segments) {
    if (current->kind() != BackendValue::Kind::Map) return BackendValue();
    const auto& map = current->asMap();
    const auto it = map.find(segment);
    if (it == map.end()) return BackendValue();
    current = &it->second;
  }
  return *current;
}

// The keys "-1", "2" and "10" come in that order, and "07" follows them because it is a text key.
int compareKeys(std::string_view a, std::string_view b) {
  const auto indexA = indexOf(a);
  const auto indexB = indexOf(b);
  if (indexA && indexB) return sign(*indexA, *indexB);
  if (indexA) return -1;
  if (indexB) return 1;
  const int order = text::compareUtf16(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compareOrderValues(const BackendValue& a, const BackendValue& b) {
  const int rankA = rank(a);
  const int rankB = rank(b);
  if (rankA != rankB) return sign(rankA, rankB);
  switch (rankA) {
    case 1:
      return sign(a.asBool(), b.asBool());
    case 2:
      // Two integers compare as integers; asReal is used only when at least one side is a real, so
      // 2 orders before 2.5.
      if (a.kind() == BackendValue::Kind::Integer && b.kind() == BackendValue::Kind::Integer) {
        return sign(a.asInteger(), b.asInteger());
      }
      return sign(a.asReal(), b.asReal());
    case 3: {
      const int order = text::compareUtf16(a.asString(), b.asString());
      return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    // Null with null and map with map tie here, so a caller that needs a full order must go on to
    // compare the keys.
    default:
      return 0;
  }
}

std::vector<std::string> orderedKeys(const BackendValue& stored) {
  std::vector<std::string> keys;
  if (stored.kind() != BackendValue::Kind::Map) return keys;
  for (const auto& [key, child] : stored.asMap()) keys.push_back(key);
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return compareKeys(a, b) < 0; });
  return keys;
}

}  // namespace trevix::realtime_value
