#pragma once

// The field readers that every record's fromMap goes through, and the errors of a decode. Include
// this header only from sources: headers include base/value_fwd.h and base/enum_names.h. The
// writers are in base/field_writer.h.
//
// A record is a plain aggregate, built in one expression, so that fromMap reads like the record's
// key table, one line per field:
//
//   RivuEpic RivuEpic::fromMap(const Value& map) { return fromMap(map, ValuePath("epic")); }
//
//   RivuEpic RivuEpic::fromMap(const Value& map, const ValuePath& path) {
//     const FieldReader r(map, path);
//     return RivuEpic{
//         .id = r.text("id"),                                  // text, default ""
//         .position = r.integer("position"),                   // integer, default 0
//         .agentBackend = r.optionalText("agentBackend"),      // text, absent by default
//         .status = r.enumByName("status", RivuStatus::idle),  // by name with default
//         .mergePolicy = r.tolerantEnum<RivuMergePolicy>("mergePolicy"),
//         .labels = r.textList("labels"),
//         .checkpoints = r.recordList<RivuRunCheckpoint>("checkpoints"),
//         .handoff = r.nested<RivuRunHandoff>("handoff"),
//         .version = r.optionalText({"version", "automaticMergeConsentVersion"}),  // fallback key
//     };
//   }
//
//   Value RivuEpic::toMap() const {
//     return FieldWriter(4)
//         .text("id", id)
//         .integer("position", position)
//         .optionalText("agentBackend", agentBackend)     // null when absent
//         .textIfPresent("startBlockReason", reason)      // key left out when absent
//         .enumName("status", status)
//         .recordList("checkpoints", checkpoints)
//         .take();
//   }
//
// Records declare `static T fromMap(const Value& map)` and `static T fromMap(const Value& map,
// const ValuePath& path)`: the readers of lists and nested records call the second, so that a
// nested failure names its full place: "expected text at run.checkpoints[2].branch". The fields
// all have default member initialisers (`std::string id{};`), so the aggregate can be built with
// designated initialisers; a record is kept unchanged by how it is held (`const RivuTicket`,
// `std::shared_ptr<const RivuTicket>`).
// Decoding fails only by throwing RecordDecodeError (a value of the wrong kind, a missing required
// key, an unknown strict enum name) or RecordUnsupportedValueError (a non-finite real read as a
// number); everything else falls back to the field's default.
//
// A reader made with a FieldFailurePolicy reads exchanged maps (a callable's payload or answer)
// rather than records: each of those failures is a FieldReadError with the policy's code instead,
// so that the side reading it reports the failure its protocol defines.

#include "base/enum_names.h"
#include "base/error.h"
#include "base/value.h"
#include "base/value_path.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// A value of the wrong kind, a missing required key or an unknown strict enum name.
// Code "invalid_record"; the message says what was expected where: "expected text at ticket.title".
class RecordDecodeError : public Error {
 public:
  RecordDecodeError(std::string_view expected, const ValuePath& path);
};

// A non-finite real where a number is read. Code "unsupported_operation".
class RecordUnsupportedValueError : public Error {
 public:
  explicit RecordUnsupportedValueError(const ValuePath& path);
};

// Any failure of a reader made with a FieldFailurePolicy: the policy's code and the same sentence a
// record decode gives ("expected text at answer.runId").
class FieldReadError : public Error {
 public:
  FieldReadError(std::string_view code, std::string message);
};

// How a reader of an exchanged map fails: the code of its FieldReadError.
struct FieldFailurePolicy {
  std::string_view code;
};

// One key, or a key and its older fallbacks: the first whose value is present and not null wins.
class FieldKeys {
 public:
  FieldKeys(const char* key) : m_keys{key}, m_count(1) {}         // NOLINT: implicit on purpose
  FieldKeys(std::string_view key) : m_keys{key}, m_count(1) {}    // NOLINT
  FieldKeys(const std::string& key) : m_keys{key}, m_count(1) {}  // NOLINT
  FieldKeys(std::initializer_list<std::string_view> keys);

  std::size_t size() const { return m_count; }
  std::string_view operator[](std::size_t i) const { return m_keys[i]; }

 private:
  std::array<std::string_view, 4> m_keys;
  std::size_t m_count = 0;
};

// Kind checks of single values, for fields whose tables add their own rules on top of a kind.
namespace fields {

// An integral number that fits a signed 64-bit integer; a real (even 3.0) is no integer.
std::optional<std::int64_t> integerOf(const Value& value);

// A number truncated toward zero and saturated to 64 bits; absent for a non-number.
// Throws RecordUnsupportedValueError for a non-finite real.
std::optional<std::int64_t> numberOf(const Value& value, const ValuePath& path);

// The text form of a scalar, as the backend's own documents print it (null gives "").
std::string textFormOf(const Value& value);

// A text list: elements that are not texts are dropped.
std::vector<std::string> textsOf(const Value& list);

// The constant null value returned for missing keys.
const Value& nullValue();

}  // namespace fields

class FieldReader {
 public:
  // Throws RecordDecodeError when `map` is not a map.
  FieldReader(const Value& map, const ValuePath& path);
  // Fails with FieldReadError under the policy's code wherever the other reader throws.
  FieldReader(const Value& map, const ValuePath& path, FieldFailurePolicy policy);

  // The policy this reader was made with; absent for a record reader.
  std::optional<FieldFailurePolicy> policy() const;

  const Value& map() const { return *m_map; }
  const ValuePath& path() const { return m_path; }

  // Whether the key is in the map at all, even with null.
  bool has(std::string_view key) const;
  // The first present, non-null value of the keys, or the null value.
  const Value& value(const FieldKeys& keys) const;

  std::string text(const FieldKeys& keys, std::string_view fallback = {}) const;
  std::optional<std::string> optionalText(const FieldKeys& keys) const;
  // Absent or null fails as a value of the wrong kind: "expected text at lane.id".
  std::string requiredText(const FieldKeys& keys) const;
  // Times stay the text that came in; derived rules parse them leniently.
  std::string time(const FieldKeys& keys) const { return text(keys); }
  std::optional<std::string> optionalTime(const FieldKeys& keys) const {
    return optionalText(keys);
  }

  std::int64_t integer(const FieldKeys& keys, std::int64_t fallback = 0) const;
  std::optional<std::int64_t> optionalInteger(const FieldKeys& keys) const;
  std::int64_t requiredInteger(const FieldKeys& keys) const;
  std::int64_t number(const FieldKeys& keys, std::int64_t fallback = 0) const;
  std::optional<std::int64_t> optionalNumber(const FieldKeys& keys) const;
  bool flag(const FieldKeys& keys, bool fallback = false) const;
  std::optional<bool> optionalFlag(const FieldKeys& keys) const;

  std::vector<std::string> textList(const FieldKeys& keys) const;
  std::optional<std::vector<std::string>> optionalTextList(const FieldKeys& keys) const;

  // Non-map elements are dropped; a map element that fails fails the whole decode.
  template <typename T>
  std::vector<T> recordList(const FieldKeys& keys) const {
    return optionalRecordList<T>(keys).value_or(std::vector<T>{});
  }
  template <typename T>
  std::optional<std::vector<T>> optionalRecordList(const FieldKeys& keys) const;

  // Each element goes through T::tryFromObject; the elements that give absent are dropped. A value
  // that is not a list still fails the decode.
  template <typename T>
  std::vector<T> tolerantRecordList(const FieldKeys& keys) const;

  // A map decodes through T::fromMap (its failures fail this decode); anything else is absent.
  template <typename T>
  std::shared_ptr<const T> nested(const FieldKeys& keys) const;

  // Free map: a map is copied, anything else gives the empty map.
  std::shared_ptr<const Value> freeMap(const FieldKeys& keys) const;
  // Optional map (lenient): a map is copied, anything else gives absent (null pointer).
  std::shared_ptr<const Value> optionalMap(const FieldKeys& keys) const;

  // Lenient kinds: never fail.
  std::string lenientText(const FieldKeys& keys, std::string_view fallback = {}) const;
  bool trueTest(const FieldKeys& keys) const;
  // A number truncated toward zero, absent below 1 (below 0); fails only on a non-finite real.
  std::optional<std::int64_t> positiveInteger(const FieldKeys& keys) const;
  std::optional<std::int64_t> nonNegativeInteger(const FieldKeys& keys) const;

  // The four enum decoder forms.
  template <typename E>
  E enumByName(const FieldKeys& keys, E fallback) const {
    return optionalEnum<E>(keys).value_or(fallback);
  }
  template <typename E>
  std::optional<E> optionalEnum(const FieldKeys& keys) const {
    const Value& v = value(keys);
    if (!v.is_string()) return std::nullopt;
    return enumFromName<E>(v.template get_ref<const std::string&>());
  }
  template <typename E>
  E strictEnum(const FieldKeys& keys, E fallback) const;
  template <typename E>
  E tolerantEnum(const FieldKeys& keys) const {
    return fromPersistedValue<E>(value(keys));
  }

  [[noreturn]] void fail(std::string_view expected, const FieldKeys& keys) const;
  // As fail, at a path of the caller's choosing (a list element, a nested map).
  [[noreturn]] void failAt(std::string_view expected, const ValuePath& path) const;
  // The path of whichever of the keys holds the value (the first key when none does).
  ValuePath pathOf(const FieldKeys& keys) const;

 private:
  const Value* find(std::string_view key) const;
  // Runs a nested record's decode; under a policy its record failures become FieldReadError.
  template <typename F>
  auto nestedDecode(F decode) const -> decltype(decode());
  [[noreturn]] void rethrowUnderPolicy(const Error& error) const;
  std::optional<std::int64_t> numberAt(const Value& value, const ValuePath& path) const;
  // The first present, non-null value of the keys and its position in `keys`.
  const Value* lookup(const FieldKeys& keys, std::size_t* which = nullptr) const;

  const Value* m_map;
  const Value::object_t* m_object;
  // Held by value: readers are often made over a temporary path (`FieldReader(map,
  // ValuePath("x"))`).
  ValuePath m_path;
  // Records are read in about the order they were written, so each search starts where the last
  // one ended; this keeps a decode linear in the number of keys.
  mutable std::size_t m_hint = 0;
  // Empty for a record reader.
  std::string_view m_failureCode;
};

// The shape of the lenient factories (tryFromObject, tryFromMap): a map that decodes gives the
// record; a failing decode or any value that is not a map gives absent.
template <typename T>
std::optional<T> tryDecode(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  try {
    return T::fromMap(value);
  } catch (const RecordDecodeError&) {
    return std::nullopt;
  } catch (const RecordUnsupportedValueError&) {
    return std::nullopt;
  }
}

// ---- template definitions ----

template <typename T>
std::optional<std::vector<T>> FieldReader::optionalRecordList(const FieldKeys& keys) const {
  std::size_t which = 0;
  const Value* list = lookup(keys, &which);
  if (list == nullptr) return std::nullopt;
  if (!list->is_array()) fail("list", keys);
  const ValuePath listPath = m_path.child(keys[which]);
  std::vector<T> records;
  records.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Value& element = (*list)[i];
    if (!element.is_object()) continue;
    records.push_back(nestedDecode([&] { return T::fromMap(element, listPath.index(i)); }));
  }
  return records;
}

template <typename T>
std::vector<T> FieldReader::tolerantRecordList(const FieldKeys& keys) const {
  const Value* list = lookup(keys);
  std::vector<T> records;
  if (list == nullptr) return records;
  if (!list->is_array()) fail("list", keys);
  records.reserve(list->size());
  for (const Value& element : *list) {
    if (auto record = T::tryFromObject(element)) records.push_back(std::move(*record));
  }
  return records;
}

template <typename T>
std::shared_ptr<const T> FieldReader::nested(const FieldKeys& keys) const {
  std::size_t which = 0;
  const Value* v = lookup(keys, &which);
  if (v == nullptr || !v->is_object()) return nullptr;
  const ValuePath nestedPath = m_path.child(keys[which]);
  return std::make_shared<const T>(nestedDecode([&] { return T::fromMap(*v, nestedPath); }));
}

template <typename F>
auto FieldReader::nestedDecode(F decode) const -> decltype(decode()) {
  if (m_failureCode.empty()) return decode();
  try {
    return decode();
  } catch (const RecordDecodeError& e) {
    rethrowUnderPolicy(e);
  } catch (const RecordUnsupportedValueError& e) {
    rethrowUnderPolicy(e);
  }
}

template <typename E>
E FieldReader::strictEnum(const FieldKeys& keys, E fallback) const {
  const Value* v = lookup(keys);
  if (v == nullptr) return fallback;
  if (!v->is_string()) fail("text", keys);
  if (auto e = enumFromName<E>(v->get_ref<const std::string&>())) return *e;
  fail(std::string("a ") + std::string(EnumNames<E>::type) + " name", keys);
}

}  // namespace trevix
