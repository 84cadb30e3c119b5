#pragma once

// Field rules of the callables beyond a value's kind, read through a contract reader (its policy
// decides the failure's code) and written back through FieldWriter as plain values.

#include "base/field_reader.h"
#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix::contract {

// A text that is an identifier once trimmed (identifiers.h); the trimmed text.
std::string identifierField(const FieldReader& r, const FieldKeys& keys);
// Absent or null reads absent; anything else must be an identifier.
std::optional<std::string> optionalIdentifierField(const FieldReader& r, const FieldKeys& keys);
// A text trimmed; "" when absent or null.
std::string trimmedText(const FieldReader& r, const FieldKeys& keys);
// A text trimmed; absent when it is absent, null or blank.
std::optional<std::string> optionalTrimmedText(const FieldReader& r, const FieldKeys& keys);
// A text that is not blank once trimmed; the trimmed text.
std::string requiredTrimmedText(const FieldReader& r, const FieldKeys& keys);
// A list of texts that must be present.
std::vector<std::string> requiredTextList(const FieldReader& r, const FieldKeys& keys);
// A text of at least one character, kept as it is.
std::string nonEmptyText(const FieldReader& r, const FieldKeys& keys);
// An ISO-8601 text that parses.
Instant instantField(const FieldReader& r, const FieldKeys& keys);
// A present value must be an ISO-8601 text that parses.
std::optional<Instant> optionalInstantField(const FieldReader& r, const FieldKeys& keys);
// An ISO-8601 text that parses, or absent for anything else.
std::optional<Instant> lenientInstant(const FieldReader& r, const FieldKeys& keys);
// Absent or null reads absent; anything else must be a list of texts only.
std::optional<std::vector<std::string>> strictTextList(const FieldReader& r, const FieldKeys& keys);
// A number truncated toward zero, zero or more.
std::int64_t countField(const FieldReader& r, const FieldKeys& keys);
// A number truncated toward zero, one or more.
std::int64_t positiveCountField(const FieldReader& r, const FieldKeys& keys);

}  // namespace trevix::contract
