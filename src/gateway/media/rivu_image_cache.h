#pragma once

// Images shown many times while the user scrolls keep their encoded bytes in memory, bounded in
// count and size. ImageByteCache is that bound, in least-recently-used order; RivuImageCache
// serves the images embedded in messages as data URIs through it. One per engine.

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace trevix {

class ImageByteCache {
 public:
  static constexpr std::size_t kMaximumEntries = 100;
  static constexpr std::size_t kMaximumBytes = 33'554'432;

  // The bytes under `key`, which become the most recent; null when absent.
  const std::string* find(const std::string& key);
  // Adds (or replaces) the most recent entry, then drops the least recent ones while more than
  // kMaximumEntries or kMaximumBytes are held.
  void put(const std::string& key, std::string bytes);
  void erase(const std::string& key);

  std::size_t size() const { return m_index.size(); }
  std::size_t bytes() const { return m_bytes; }

 private:
  using Entries = std::list<std::pair<std::string, std::string>>;  // most recent first
  Entries m_entries;
  std::unordered_map<std::string, Entries::iterator> m_index;
  std::size_t m_bytes = 0;
};

class RivuImageCache {
 public:
  // The decoded bytes of a data URI ("data:[<type>][;base64],<payload>", base64 or
  // percent-encoded). An image larger than ImageByteCache::kMaximumBytes is returned but not
  // kept. Throws Error "image_format" for a data URI that does not parse.
  std::string embeddedBytes(const std::string& dataUri);

 private:
  ImageByteCache m_cache;
};

}  // namespace trevix
