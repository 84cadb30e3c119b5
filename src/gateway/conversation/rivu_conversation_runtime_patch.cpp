/*
 * Works out which parts of a runtime entry changed since its last write and remembers those writes
 * per path. A comparison walks both values together and gathers slash-joined paths with their new
 * values, which the runtime writer sends as one multi-path update. The cache supplies the earlier
 * value and must be told of each write that succeeded and each that failed, or later patches would
 * start from a wrong base.
 */
#include "gateway/conversation/rivu_conversation_runtime_patch.h"

#include <algorithm>

namespace trevix {

namespace {

bool hasChildren(const Value& value) {
  return value.is_object() || value.is_array();
}

// A list key is read as decimal digits, so "12" gives index 12; an index past the end gives null.
const Value* childOf(const Value& value, const std::string& key) {
  if (value.is_object()) {
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
  if (value.is_array()) {
    std::size_t index = 0;
    for (const char c : key) index = index * 10 + static_cast<std::size_t>(c - '0');
    return index < value.size() ? &value[index] : nullptr;
  }
  return nullptr;
}

}  // namespace

RivuConversationRuntimePatch RivuConversationRuntimePatch::between(const Value& before,
                                                                   const Value& after) {
  RivuConversationRuntimePatch patch;
  patch.collect("", before, after);
  return patch;
}

// The pointers refer into `value`, which must outlive the result.
std::vector<std::pair<std::string, const Value*>> RivuConversationRuntimePatch::children(
    const Value& value) {
  std::vector<std::pair<std::string, const Value*>> found;
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) found.emplace_back(key, &child);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) found.emplace_back(std::to_string(i), &value[i]);
  }
  return found;
}

// From {a: 1, b: [x, y]} to {a: 2, b: [x]} this records "a" as 2 and "b/1" as null.
void RivuConversationRuntimePatch::collect(const std::string& path, const Value& before,
                                           const Value& after) {
  if (!hasChildren(before) && !hasChildren(after) && before == after) return;
  if (hasChildren(before) && hasChildren(after)) {
    const auto childPath = [&path](const std::string& key) {
      return path.empty() ? key : path + "/" + key;
    };
    for (const auto& [key, old] : children(before)) {
      const Value* now = childOf(after, key);
      if (now) {
        collect(childPath(key), *old, *now);
      } else {
        updates[childPath(key)] = nullptr;
      }
    }
    for (const auto& [key, now] : children(after)) {
      if (!childOf(before, key)) updates[childPath(key)] = *now;
    }
    return;
  }
  // At least one side is a leaf, so the new value replaces the old one whole.
  updates[path] = after;
}

const Value* RivuConversationRuntimeWriteCache::lastWritten(const std::string& path) const {
  for (const auto& [cached, value] : m_order) {
    if (cached == path) return &value;
  }
  return nullptr;
}

std::optional<std::int64_t> RivuConversationRuntimeWriteCache::publishedAt(
    const std::string& path) const {
  const auto it = m_publishedAt.find(path);
  return it == m_publishedAt.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

// A rewritten path moves to the end, which keeps the least recently written at the front for
// eviction. Both containers drop a path together.
void RivuConversationRuntimeWriteCache::recordWrite(const std::string& path, Value value,
                                                    std::int64_t updatedAtMillis) {
  m_publishedAt[path] = updatedAtMillis;
  std::erase_if(m_order, [&path](const auto& entry) { return entry.first == path; });
  m_order.emplace_back(path, std::move(value));
  while (m_order.size() > m_capacity) {
    m_publishedAt.erase(m_order.front().first);
    m_order.erase(m_order.begin());
  }
}

void RivuConversationRuntimeWriteCache::forget(const std::string& path) {
  m_publishedAt.erase(path);
  std::erase_if(m_order, [&path](const auto& entry) { return entry.first == path; });
}

}  // namespace trevix
