/*
 * Reads single fields of callables under rules that go beyond a value's kind, and reports a breach
 * through the reader's fail. optionalIdentifierField and optionalInstantField test for null first
 * and then hand over to the strict reader, so a wrong value fails instead of reading as absent.
 * Code after a fail call uses the value without another check, so it depends on fail never
 * returning.
 */
#include "backend/contract/contract_fields.h"

#include "backend/contract/identifiers.h"
#include "base/text.h"

namespace trevix::contract {

std::string identifierField(const FieldReader& r, const FieldKeys& keys) {
  const Value& value = r.value(keys);
  if (value.is_string()) {
    if (auto id = trimmedIdentifier(value.get_ref<const std::string&>())) return std::move(*id);
  }
  r.fail("an identifier", keys);
}

std::optional<std::string> optionalIdentifierField(const FieldReader& r, const FieldKeys& keys) {
  if (r.value(keys).is_null()) return std::nullopt;
  return identifierField(r, keys);
}

std::string trimmedText(const FieldReader& r, const FieldKeys& keys) {
  return text::trim(r.text(keys));
}

std::optional<std::string> optionalTrimmedText(const FieldReader& r, const FieldKeys& keys) {
  std::string value = trimmedText(r, keys);
  // A text of spaces trims to "" and so reads the same as a missing one.
  if (value.empty()) return std::nullopt;
  return value;
}

std::string requiredTrimmedText(const FieldReader& r, const FieldKeys& keys) {
  std::string value = trimmedText(r, keys);
  if (value.empty()) r.fail("a non-empty text", keys);
  return value;
}

std::vector<std::string> requiredTextList(const FieldReader& r, const FieldKeys& keys) {
  std::optional<std::vector<std::string>> list = r.optionalTextList(keys);
  if (!list) r.fail("list", keys);
  return std::move(*list);
}

std::string nonEmptyText(const FieldReader& r, const FieldKeys& keys) {
  // The text is not trimmed, so one made of spaces passes here though requiredTrimmedText refuses
  // it.
  const Value& value = r.value(keys);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    r.fail("a non-empty text", keys);
  }
  return value.get<std::string>();
}

Instant instantField(const FieldReader& r, const FieldKeys& keys) {
  if (auto instant = lenientInstant(r, keys)) return *instant;
  r.fail("an ISO-8601 time", keys);
}

std::optional<Instant> optionalInstantField(const FieldReader& r, const FieldKeys& keys) {
  if (r.value(keys).is_null()) return std::nullopt;
  return instantField(r, keys);
}

// Does not call fail itself, so the result cannot tell a missing time from a malformed one;
// instantField turns both into a failure.
std::optional<Instant> lenientInstant(const FieldReader& r, const FieldKeys& keys) {
  const Value& value = r.value(keys);
  if (!value.is_string()) return std::nullopt;
  return parseIso8601(value.get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> strictTextList(const FieldReader& r, const FieldKeys& keys) {
  const Value& list = r.value(keys);
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) r.fail("list", keys);
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const Value& item : list) {
    // One item of another kind refuses the whole list instead of being dropped; an empty list
    // passes and stays distinct from an absent one.
    if (!item.is_string()) r.fail("a list of texts", keys);
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::int64_t countField(const FieldReader& r, const FieldKeys& keys) {
  const std::optional<std::int64_t> number = r.optionalNumber(keys);
  // The sign is tested after truncation: -0.5 has become 0 and passes, while -1 and an absent
  // number fail.
  if (!number || *number < 0) r.fail("a count", keys);
  return *number;
}

std::int64_t positiveCountField(const FieldReader& r, const FieldKeys& keys) {
  const std::optional<std::int64_t> number = r.optionalNumber(keys);
  // By the same truncation 0.9 reads as 0 and fails, and 1.9 reads as 1.
  if (!number || *number < 1) r.fail("a positive count", keys);
  return *number;
}

}  // namespace trevix::contract
