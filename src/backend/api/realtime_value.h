#pragma once

// The rules of values in the realtime tree. The tree holds null, booleans, integers, reals, text
// and keyed children; it has no lists. A list that is written becomes children keyed "0", "1",
// ...; a location whose keys are exactly "0".."n-1" reads back as a list of n elements, any other
// set of keys as a map. So patching a list by index ("items/3") keeps it a list while its
// indexes stay dense, and a null element or a deleted middle index turns it into a map keyed by
// the remaining indexes. Null children and empty maps are absent: writing null deletes.
//
// Children order by key: keys that are whole decimal numbers first, numerically, then the other
// keys by UTF-16 code units. Ordering by a child's value puts absent and null first, then false,
// true, numbers (integers and reals together), text by UTF-16 code units, then maps; ties by key.

#include "backend/api/backend_value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::realtime_value {

// The placeholder that the server replaces with its own time in epoch milliseconds:
// {".sv": "timestamp"}. BackendValue::serverTimestamp() is read the same way.
BackendValue serverTimestamp();

// The deepest nesting of maps and lists a written value may have (see nestingDepth).
inline constexpr std::size_t kMaximumDepth = 32;

// The stored form of a value that a client writes: lists turned into keyed children, null
// children and empty maps dropped, keys checked, timestamp placeholders kept as the
// ServerTimestamp sentinel. Throws BackendError "invalid-argument" for a value nested more than
// kMaximumDepth levels (checked before anything else), a key that breaks the key rule, another
// ".sv" placeholder, a real that is not finite, or a kind the tree cannot hold (bytes,
// timestamps, geo points, references, field deletions).
BackendValue normalize(const BackendValue& value);

// Replaces every ServerTimestamp sentinel of a normalized value with `nowMillis`.
BackendValue resolveServerValues(const BackendValue& normalized, std::int64_t nowMillis);

// The form a reader sees: dense index keys become lists, recursively.
BackendValue present(const BackendValue& stored);

// The stored value at `segments` below `stored`; null when absent.
BackendValue childAt(const BackendValue& stored, const std::vector<std::string>& segments);

// Negative, zero or positive as key `a` orders before, with or after `b`.
int compareKeys(std::string_view a, std::string_view b);
// The same for two ordering values (absent is null).
int compareOrderValues(const BackendValue& a, const BackendValue& b);
// The keys of a stored map in key order; empty for anything else.
std::vector<std::string> orderedKeys(const BackendValue& stored);

}  // namespace trevix::realtime_value
