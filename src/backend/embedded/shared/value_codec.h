#pragma once

#include "backend/api/backend_value.h"

#include <string>
#include <string_view>
#include <vector>

namespace trevix::value_codec {

// Byte strings whose bytewise order (memcmp) is the backend's order of values: null < booleans <
// numbers (integers and reals together, NaN first) < timestamps < text < bytes < references <
// geo points < lists < maps. Equal values encode equally (5 and 5.0 too), so the keys serve for
// comparisons, equality filters and the SQL indexes alike.
std::string sortKey(const BackendValue& value);
// The sort key of a list from its elements' sort keys: sortKey of the list itself, without
// encoding the elements again.
std::string listSortKey(const std::vector<std::string>& elementKeys);

// The sort key of a document's name (as a reference).
std::string pathKey(std::string_view documentPath);

// An encoding for storage that keeps every kind exact; decodeStored inverts it. Sentinels cannot
// be stored (BackendError "invalid-argument").
std::string encodeStored(const DocumentData& data);
DocumentData decodeStored(std::string_view bytes);

// The stored encoding of any value, write sentinels included, for writes kept until they are
// sent. decodeWriteValue inverts it; both decoders fail "data-loss" on bytes they did not write.
std::string encodeWriteValue(const BackendValue& value);
BackendValue decodeWriteValue(std::string_view bytes);

// An unambiguous form of a field path, for the index table.
std::string fieldKey(const std::vector<std::string>& segments);

// The first byte of every sort key of the same class of values as `value` (numbers share one);
// inequality filters only match values of their own class.
char typeTag(const BackendValue& value);

int compare(const BackendValue& a, const BackendValue& b);

}  // namespace trevix::value_codec
