#pragma once

// Reading preview documents: the stored map with the text twin ("<key>Iso8601") of each stored
// timestamp filled in where the twin holds no text. Private to the preview gateways.

#include "backend/api/backend_value.h"
#include "backend/api/backend_value_conversion.h"
#include "base/value.h"

#include <string>
#include <string_view>

namespace trevix::preview_documents {

template <typename Keys>
Value withTimestampTwins(const DocumentData& data, const Keys& keys) {
  Value map = toValue(data);
  for (const std::string_view key : keys) {
    const auto stamp = data.find(std::string(key));
    if (stamp == data.end() || stamp->second.kind() != BackendValue::Kind::Timestamp) continue;
    const std::string twin = std::string(key) + "Iso8601";
    const auto stored = map.find(twin);
    if (stored != map.end() && stored->is_string()) continue;
    map[twin] = stamp->second.asTimestamp().toIso8601();
  }
  return map;
}

}  // namespace trevix::preview_documents
