/*
 * Appends key/value pairs to one growing map and returns the writer from each call, so that a
 * record can be written as a single chain. The typed calls build a Value and pass it to value(),
 * which does the append. They differ in what an absent input does: the optional forms and map()
 * write null under the key, while the IfPresent forms return the writer untouched, so the key is
 * missing from the result.
 */
#include "base/field_writer.h"

#include <utility>

namespace trevix {

namespace {

using ObjectEntries = std::vector<std::pair<const std::string, Value>>;

}  // namespace

FieldWriter::FieldWriter(std::size_t expectedKeys) : m_map(Value::object()) {
  // A capacity hint, not a limit: with 3 expected keys a fourth append still works, though it may
  // reallocate.
  if (expectedKeys > 0) m_map.get_ref<Value::object_t&>().reserve(expectedKeys);
}

// The cast relies on object_t deriving from exactly this vector of pairs, so changing Value's map
// type breaks it. Writing "a" twice leaves two "a" entries; the second does not replace the first.
FieldWriter& FieldWriter::value(std::string_view key, Value v) {
  // Appended without the map's own duplicate search, which is linear per key.
  static_cast<ObjectEntries&>(m_map.get_ref<Value::object_t&>())
      .emplace_back(std::string(key), std::move(v));
  return *this;
}

FieldWriter& FieldWriter::null(std::string_view key) {
  return value(key, Value());
}

FieldWriter& FieldWriter::text(std::string_view key, std::string_view v) {
  return value(key, Value(std::string(v)));
}

// Absent and empty differ: an empty string is written as "", and only nullopt becomes null.
FieldWriter& FieldWriter::optionalText(std::string_view key, const std::optional<std::string>& v) {
  return v ? value(key, Value(*v)) : null(key);
}

FieldWriter& FieldWriter::textIfPresent(std::string_view key, const std::optional<std::string>& v) {
  return v ? value(key, Value(*v)) : *this;
}

FieldWriter& FieldWriter::integer(std::string_view key, std::int64_t v) {
  return value(key, Value(v));
}

FieldWriter& FieldWriter::optionalInteger(std::string_view key,
                                          const std::optional<std::int64_t>& v) {
  return v ? value(key, Value(*v)) : null(key);
}

FieldWriter& FieldWriter::integerIfPresent(std::string_view key,
                                           const std::optional<std::int64_t>& v) {
  return v ? value(key, Value(*v)) : *this;
}

FieldWriter& FieldWriter::flag(std::string_view key, bool v) {
  return value(key, Value(v));
}

FieldWriter& FieldWriter::optionalFlag(std::string_view key, const std::optional<bool>& v) {
  return v ? value(key, Value(*v)) : null(key);
}

// The test is on the optional, not on the bool inside it, so a present false is still written.
FieldWriter& FieldWriter::flagIfPresent(std::string_view key, const std::optional<bool>& v) {
  return v ? value(key, Value(*v)) : *this;
}

FieldWriter& FieldWriter::textList(std::string_view key, const std::vector<std::string>& v) {
  // Starts as an array so that an empty vector gives [] rather than null.
  Value list = Value::array();
  for (const std::string& s : v) list.push_back(s);
  return value(key, std::move(list));
}

FieldWriter& FieldWriter::optionalTextList(std::string_view key,
                                           const std::optional<std::vector<std::string>>& v) {
  return v ? textList(key, *v) : null(key);
}

FieldWriter& FieldWriter::textListIfPresent(std::string_view key,
                                            const std::optional<std::vector<std::string>>& v) {
  return v ? textList(key, *v) : *this;
}

FieldWriter& FieldWriter::map(std::string_view key, const std::shared_ptr<const Value>& v) {
  // The pointee is const and may have other owners, so it is copied into the map, not moved.
  return v ? value(key, *v) : null(key);
}

FieldWriter& FieldWriter::mapIfPresent(std::string_view key,
                                       const std::shared_ptr<const Value>& v) {
  return v ? value(key, *v) : *this;
}

}  // namespace trevix
