/*
 * Decodes the fields of a JSON-like map into C++ values, with strict readers that throw on a wrong
 * kind and lenient ones that give a fallback or absent. A read goes from the typed method through
 * lookup, which tries the keys in order, to find, which scans the map's entries; the value then
 * passes a kind check. Failures meet in failAt, where the reader's failure code decides which
 * error type is thrown. The search position is shared by all reads of one reader and changes even
 * in const methods, so a reader must not be used by two threads at once.
 */
#include "base/field_reader.h"

#include <cmath>
#include <limits>
#include <utility>

namespace trevix {

namespace {

using ObjectEntries = std::vector<std::pair<const std::string, Value>>;

std::string describePath(const ValuePath& path) {
  return path.toString();
}

}  // namespace

RecordDecodeError::RecordDecodeError(std::string_view expected, const ValuePath& path)
    : Error("invalid_record", "expected " + std::string(expected) + " at " + describePath(path)) {}

RecordUnsupportedValueError::RecordUnsupportedValueError(const ValuePath& path)
    : Error("unsupported_operation", "non-finite number at " + describePath(path)) {}

FieldReadError::FieldReadError(std::string_view code, std::string message)
    : Error(std::string(code), std::move(message)) {}

// Keeps the keys in order of preference and at most four of them, the size of the array; further
// keys are ignored.
FieldKeys::FieldKeys(std::initializer_list<std::string_view> keys) : m_keys{}, m_count(0) {
  for (std::string_view key : keys) {
    if (m_count == m_keys.size()) break;
    m_keys[m_count++] = key;
  }
}

namespace fields {

std::optional<std::int64_t> integerOf(const Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return integerValue(value);
}

std::optional<std::int64_t> numberOf(const Value& value, const ValuePath& path) {
  if (value.is_number_integer()) {
    if (auto i = integerValue(value)) return i;
    return std::numeric_limits<std::int64_t>::max();  // an unsigned beyond 2^63
  }
  if (!value.is_number_float()) return std::nullopt;
  const double real = value.get<double>();
  // Tested before saturating, or an infinity would pass as the largest or smallest integer.
  if (!std::isfinite(real)) throw RecordUnsupportedValueError(path);
  // Rounds toward zero: 2.7 gives 2 and -2.7 gives -2.
  const double truncated = std::trunc(real);
  // Saturate: converting a real outside the 64-bit range is undefined.
  if (truncated >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  // The lower bound is exactly representable as a double, whereas the upper literal above rounds
  // up to 2^63, the first value that no longer fits; hence both tests include equality.
  if (truncated <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(truncated);
}

std::string textFormOf(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Non-finite reals are spelled out here because JSON has no literal for them.
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (std::isnan(real)) return "NaN";
    if (std::isinf(real)) return real > 0 ? "Infinity" : "-Infinity";
  }
  // Whole reals keep their point ("1200.0"); invalid UTF-8 in a list or map is written as
  // U+FFFD instead of failing the decode with the JSON library's own error.
  return toJson(value);
}

std::vector<std::string> textsOf(const Value& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  texts.reserve(list.size());
  for (const Value& element : list) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

const Value& nullValue() {
  // Static, so the returned reference stays valid after the call.
  static const Value kNull;
  return kNull;
}

}  // namespace fields

// The reader only points at the map, which must outlive it; the path is copied.
FieldReader::FieldReader(const Value& map, const ValuePath& path)
    : m_map(&map), m_object(nullptr), m_path(path) {
  if (!map.is_object()) throw RecordDecodeError("map", path);
  m_object = &map.get_ref<const Value::object_t&>();
}

FieldReader::FieldReader(const Value& map, const ValuePath& path, FieldFailurePolicy policy)
    : m_map(&map), m_object(nullptr), m_path(path), m_failureCode(policy.code) {
  // The failure code is already set by the initialiser list, so this failure follows the policy
  // too. The code is a view, and its text must outlive the reader.
  if (!map.is_object()) failAt("map", path);
  m_object = &map.get_ref<const Value::object_t&>();
}

std::optional<FieldFailurePolicy> FieldReader::policy() const {
  if (m_failureCode.empty()) return std::nullopt;
  return FieldFailurePolicy{m_failureCode};
}

const Value* FieldReader::find(std::string_view key) const {
  const ObjectEntries& entries = *m_object;
  const std::size_t n = entries.size();
  if (n == 0) return nullptr;
  // The hint equals the entry count after a match on the last entry, so it wraps to 0. With keys
  // a, b, c, finding a sets it to 1 and b then matches at the first step; asking for a again scans
  // b, c, a.
  std::size_t i = m_hint < n ? m_hint : 0;
  for (std::size_t step = 0; step < n; ++step) {
    if (entries[i].first == key) {
      m_hint = i + 1;
      return &entries[i].second;
    }
    if (++i == n) i = 0;
  }
  // A missing key costs one full round and leaves the hint where it was.
  return nullptr;
}

bool FieldReader::has(std::string_view key) const {
  return find(key) != nullptr;
}

const Value* FieldReader::lookup(const FieldKeys& keys, std::size_t* which) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value* v = find(keys[i]);
    // A null counts as missing, so an older fallback key can still supply the value.
    if (v != nullptr && !v->is_null()) {
      if (which != nullptr) *which = i;
      return v;
    }
  }
  return nullptr;
}

const Value& FieldReader::value(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  return v != nullptr ? *v : fields::nullValue();
}

ValuePath FieldReader::pathOf(const FieldKeys& keys) const {
  std::size_t which = 0;
  // When no key holds a value, the index stays 0 and the path names the first, preferred key.
  lookup(keys, &which);
  return m_path.child(keys[which]);
}

void FieldReader::fail(std::string_view expected, const FieldKeys& keys) const {
  failAt(expected, pathOf(keys));
}

void FieldReader::failAt(std::string_view expected, const ValuePath& path) const {
  if (m_failureCode.empty()) throw RecordDecodeError(expected, path);
  throw FieldReadError(m_failureCode, "expected " + std::string(expected) + " at " +
                                          describePath(path));
}

void FieldReader::rethrowUnderPolicy(const Error& error) const {
  // Keeps the nested record's message, with its full path, and replaces only the code.
  throw FieldReadError(m_failureCode, error.message());
}

std::optional<std::int64_t> FieldReader::numberAt(const Value& value, const ValuePath& path) const {
  if (m_failureCode.empty()) return fields::numberOf(value, path);
  try {
    return fields::numberOf(value, path);
  } catch (const RecordUnsupportedValueError&) {
    // Does not return, so the function needs no value after the catch.
    failAt("a finite number", path);
  }
}

std::string FieldReader::text(const FieldKeys& keys, std::string_view fallback) const {
  if (auto v = optionalText(keys)) return std::move(*v);
  return std::string(fallback);
}

std::optional<std::string> FieldReader::optionalText(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  if (v == nullptr) return std::nullopt;
  // Optional covers only absent or null; a value of another kind still fails.
  if (!v->is_string()) fail("text", keys);
  return v->get<std::string>();
}

std::string FieldReader::requiredText(const FieldKeys& keys) const {
  if (auto v = optionalText(keys)) return std::move(*v);
  fail("text", keys);
}

std::int64_t FieldReader::integer(const FieldKeys& keys, std::int64_t fallback) const {
  return optionalInteger(keys).value_or(fallback);
}

std::optional<std::int64_t> FieldReader::optionalInteger(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  if (v == nullptr) return std::nullopt;
  if (auto i = fields::integerOf(*v)) return i;
  // Reached for a real such as 3.0 and for an integer too large for signed 64 bits; neither is
  // converted.
  fail("integer", keys);
}

std::int64_t FieldReader::requiredInteger(const FieldKeys& keys) const {
  if (auto v = optionalInteger(keys)) return *v;
  fail("integer", keys);
}

std::int64_t FieldReader::number(const FieldKeys& keys, std::int64_t fallback) const {
  return optionalNumber(keys).value_or(fallback);
}

std::optional<std::int64_t> FieldReader::optionalNumber(const FieldKeys& keys) const {
  std::size_t which = 0;
  const Value* v = lookup(keys, &which);
  if (v == nullptr) return std::nullopt;
  // Unlike optionalInteger, accepts reals: 3.7 reads as 3. The path is built from the key that
  // matched, so an error names the right one.
  if (auto n = numberAt(*v, m_path.child(keys[which]))) return n;
  fail("number", keys);
}

bool FieldReader::flag(const FieldKeys& keys, bool fallback) const {
  return optionalFlag(keys).value_or(fallback);
}

std::optional<bool> FieldReader::optionalFlag(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) fail("flag", keys);
  return v->get<bool>();
}

std::vector<std::string> FieldReader::textList(const FieldKeys& keys) const {
  return optionalTextList(keys).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> FieldReader::optionalTextList(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) fail("list", keys);
  // The list itself must be a list, but elements that are not texts are dropped, so positions may
  // shift.
  return fields::textsOf(*v);
}

std::shared_ptr<const Value> FieldReader::freeMap(const FieldKeys& keys) const {
  if (auto map = optionalMap(keys)) return map;
  return std::make_shared<const Value>(Value::object());
}

std::shared_ptr<const Value> FieldReader::optionalMap(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  if (v == nullptr || !v->is_object()) return nullptr;
  // A copy, so the result stays valid after the source map is gone.
  return std::make_shared<const Value>(*v);
}

std::string FieldReader::lenientText(const FieldKeys& keys, std::string_view fallback) const {
  const Value* v = lookup(keys);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

bool FieldReader::trueTest(const FieldKeys& keys) const {
  const Value* v = lookup(keys);
  // Only the boolean true passes; the number 1 and the text "true" give false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::int64_t> FieldReader::positiveInteger(const FieldKeys& keys) const {
  auto n = nonNegativeInteger(keys);
  // The test follows truncation, so 0.9 becomes 0 and is absent, while 1.9 gives 1.
  if (n && *n < 1) return std::nullopt;
  return n;
}

std::optional<std::int64_t> FieldReader::nonNegativeInteger(const FieldKeys& keys) const {
  std::size_t which = 0;
  const Value* v = lookup(keys, &which);
  if (v == nullptr) return std::nullopt;
  auto n = numberAt(*v, m_path.child(keys[which]));
  // Also tested after truncation: -0.5 becomes 0 and is kept, -1.5 becomes -1 and is absent. A
  // non-number is absent as well, without failing.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

}  // namespace trevix
