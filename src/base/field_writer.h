/*
 * Collects the fields of a record through chained calls and hands the finished map over with
 * take(). The templates first turn records and enum values into plain ones, through the record's
 * own toMap() or trevix::enumName(), and then use the same value(), text() and null() calls as the
 * simple types. All calls add to the one m_map, so take() comes last.
 */
#pragma once

// Builds the map form of a record in key-table order; see base/field_reader.h for the shape of
// fromMap and toMap.

#include "base/enum_names.h"
#include "base/value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Builds a map in the order of the calls. Keys must not repeat (they are appended unchecked).
class FieldWriter {
 public:
  explicit FieldWriter(std::size_t expectedKeys = 0);

  // Takes v by value, so a caller can move a large list or map in without a copy.
  FieldWriter& value(std::string_view key, Value v);
  FieldWriter& null(std::string_view key);

  FieldWriter& text(std::string_view key, std::string_view v);
  FieldWriter& optionalText(std::string_view key, const std::optional<std::string>& v);
  FieldWriter& textIfPresent(std::string_view key, const std::optional<std::string>& v);

  FieldWriter& integer(std::string_view key, std::int64_t v);
  FieldWriter& optionalInteger(std::string_view key, const std::optional<std::int64_t>& v);
  FieldWriter& integerIfPresent(std::string_view key, const std::optional<std::int64_t>& v);

  FieldWriter& flag(std::string_view key, bool v);
  FieldWriter& optionalFlag(std::string_view key, const std::optional<bool>& v);
  FieldWriter& flagIfPresent(std::string_view key, const std::optional<bool>& v);

  FieldWriter& textList(std::string_view key, const std::vector<std::string>& v);
  FieldWriter& optionalTextList(std::string_view key,
                                const std::optional<std::vector<std::string>>& v);
  FieldWriter& textListIfPresent(std::string_view key,
                                 const std::optional<std::vector<std::string>>& v);

  template <typename T>
  FieldWriter& recordList(std::string_view key, const std::vector<T>& records) {
    Value list = Value::array();
    // T needs a toMap() that can be called on a const object. Two records give an array of two
    // maps in vector order, and an empty vector gives [].
    for (const T& record : records) list.push_back(record.toMap());
    return value(key, std::move(list));
  }
  template <typename T>
  FieldWriter& recordListIfPresent(std::string_view key,
                                   const std::optional<std::vector<T>>& records) {
    // Only an absent list leaves the key out; a present but empty one still writes [].
    return records ? recordList(key, *records) : *this;
  }

  template <typename T>
  FieldWriter& nested(std::string_view key, const std::shared_ptr<const T>& record) {
    // A null pointer stands for an absent record, so it is tested before toMap() is called through
    // it.
    return record ? value(key, record->toMap()) : null(key);
  }
  template <typename T>
  FieldWriter& nestedIfPresent(std::string_view key, const std::shared_ptr<const T>& record) {
    return record ? value(key, record->toMap()) : *this;
  }

  // Free and optional maps; an absent one is null or left out.
  FieldWriter& map(std::string_view key, const std::shared_ptr<const Value>& v);
  FieldWriter& mapIfPresent(std::string_view key, const std::shared_ptr<const Value>& v);

  template <typename E>
  FieldWriter& enumName(std::string_view key, E v) {
    // The qualifier is required: inside the class a bare enumName finds this member, which hides
    // the namespace function.
    return text(key, trevix::enumName(v));
  }
  template <typename E>
  FieldWriter& optionalEnumName(std::string_view key, const std::optional<E>& v) {
    return v ? enumName(key, *v) : null(key);
  }
  template <typename E>
  FieldWriter& enumNameIfPresent(std::string_view key, const std::optional<E>& v) {
    return v ? enumName(key, *v) : *this;
  }

  // Moves the map out instead of copying it, so the writer must not be written to or taken from
  // again. The result is returned by value, so a chain on a temporary writer can end here.
  Value take() { return std::move(m_map); }

 private:
  // The constructor makes this an object even when no key follows, because value() accesses it as
  // object_t and a record without fields must give an empty map, not null.
  Value m_map;
};

}  // namespace trevix
