/*
 * Turns loosely typed command arguments into plain C++ values and throws ResidentPreviewError for
 * those it refuses. Lookup and reading are separate steps: a lookup yields a pointer into the
 * caller's map, and a missing entry travels on as null, which each reader settles in its own way.
 * Nothing is kept between calls.
 */
#include "resident/resident_preview_arguments.h"

#include "resident/resident_preview_error.h"
#include "resident/trevix_rivu_preview_window_identity.h"

#include "base/text.h"
#include "base/value.h"

namespace trevix {

const Value* ResidentPreviewArguments::member(const Value& map, const char* name) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(name);
  // Borrowed, not copied: the pointer holds only while the map lives and the entry stays in place.
  return found == map.end() ? nullptr : &*found;
}

std::optional<double> ResidentPreviewArguments::number(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number_float()) return value->get<double>();
  if (value->is_number_integer()) {
    // Unsigned values are read as such because 2^63 and above would not fit a signed 64-bit
    // integer. Integers beyond 2^53 may be rounded in the double.
    return value->is_number_unsigned() ? static_cast<double>(value->get<std::uint64_t>())
                                       : static_cast<double>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::int64_t ResidentPreviewArguments::integer(const Value* value, const std::string& name) {
  const std::optional<std::int64_t> read = value ? integerValue(*value) : std::nullopt;
  if (!read) throw ResidentPreviewError("Preview " + name + " must be an integer.");
  return *read;
}

std::int64_t ResidentPreviewArguments::revision(const Value& arguments) {
  const std::int64_t revision = integer(member(arguments, "revision"), "revision");
  if (revision < 0) throw ResidentPreviewError("Preview revision must not be negative.");
  return revision;
}

std::string ResidentPreviewArguments::presentation(const Value* value) {
  if (!value || !value->is_string()) return "phone";
  // Cleaned before comparing, so " Desktop " gives "desktop". An empty text is still a text and
  // throws instead of falling back to phone.
  const std::string presentation = text::toLower(text::trim(value->get<std::string>()));
  if (presentation == "phone" || presentation == "desktop") return presentation;
  throw ResidentPreviewError("Preview presentation must be phone or desktop.",
                             "invalid_preview_presentation");
}

void ResidentPreviewArguments::verifyInstanceKey(const Value& arguments,
                                                 const TrevixRivuPreviewWindowIdentity& identity) {
  const Value* identityMap = member(arguments, "identity");
  for (const Value* candidate : {member(arguments, "instanceKey"), member(arguments, "key"),
                                 identityMap ? member(*identityMap, "key") : nullptr}) {
    // A number or null here doesn't fail the check; the next candidate is tried.
    if (!candidate || !candidate->is_string()) continue;
    if (candidate->get<std::string>() != identity.instanceKey()) {
      throw ResidentPreviewError("The supplied preview instance key does not match its identity.");
    }
    return;
  }
}

}  // namespace trevix
