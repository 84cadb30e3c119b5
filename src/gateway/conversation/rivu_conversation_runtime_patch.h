#pragma once

#include "base/value.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

// The difference between two runtime entry values: slash-joined paths below the entry to their
// new values, in the order found (a null deletes in a multi-path update).
struct RivuConversationRuntimePatch {
  Value updates = Value::object();

  static RivuConversationRuntimePatch between(const Value& before, const Value& after);
  // Adds the differences at `path` ("" for the top) to the patch.
  void collect(const std::string& path, const Value& before, const Value& after);
  // The children of a map (its keys) or a list (its indices as decimal text); none for a leaf.
  static std::vector<std::pair<std::string, const Value*>> children(const Value& value);

  bool empty() const { return updates.empty(); }
};

// What a gateway remembers of its own runtime writes: the value last written to each entry path
// (at most `capacity`, least recently written first) and the "updatedAtMillis" that last reached
// the database there.
class RivuConversationRuntimeWriteCache {
 public:
  explicit RivuConversationRuntimeWriteCache(std::size_t capacity) : m_capacity(capacity) {}

  const Value* lastWritten(const std::string& path) const;
  std::optional<std::int64_t> publishedAt(const std::string& path) const;
  void recordWrite(const std::string& path, Value value, std::int64_t updatedAtMillis);
  void forget(const std::string& path);
  std::size_t size() const { return m_order.size(); }

 private:
  std::size_t m_capacity;
  std::vector<std::pair<std::string, Value>> m_order;
  std::map<std::string, std::int64_t> m_publishedAt;
};

}  // namespace trevix
