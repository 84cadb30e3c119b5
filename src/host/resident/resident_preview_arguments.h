#pragma once

// How the resident preview commands read their arguments: numbers, integers, the revision, the
// presentation, and the check of a key the caller supplied beside the identity. Each failure is a
// ResidentPreviewError worded as the library expects.

#include "base/value_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

struct TrevixRivuPreviewWindowIdentity;

struct ResidentPreviewArguments {
  // The member `name` of a map, or null when it has none (or is no map).
  static const Value* member(const Value& map, const char* name);
  // A real as it is, an integer as a real; anything else (or nothing) is none.
  static std::optional<double> number(const Value* value);
  // An integer, else "Preview <name> must be an integer.".
  static std::int64_t integer(const Value* value, const std::string& name);
  // `revision`, an integer of 0 or more.
  static std::int64_t revision(const Value& arguments);
  // "phone" or "desktop"; absent or not a text means "phone".
  static std::string presentation(const Value* value);
  // The first text among `instanceKey`, `key` and `identity.key`, when there is one, must be the
  // identity's own key.
  static void verifyInstanceKey(const Value& arguments,
                                const TrevixRivuPreviewWindowIdentity& identity);
};

}  // namespace trevix
