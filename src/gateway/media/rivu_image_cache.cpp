/*
 * Keeps image bytes in memory under a count and a size bound, and decodes data URIs through that
 * store. A list holds the entries in order of use and a map points into it, so put and erase must
 * change both together with the byte total.
 */
#include "gateway/media/rivu_image_cache.h"

#include "base/crypto.h"
#include "base/error.h"

#include <QtCore/QByteArray>

#include <string_view>

namespace trevix {

const std::string* ImageByteCache::find(const std::string& key) {
  const auto it = m_index.find(key);
  if (it == m_index.end()) return nullptr;
  // Splicing moves the node without invalidating its iterator, so the index needs no update.
  m_entries.splice(m_entries.begin(), m_entries, it->second);
  return &it->second->second;
}

void ImageByteCache::put(const std::string& key, std::string bytes) {
  // Removing the old entry first keeps its size from being counted twice.
  erase(key);
  m_bytes += bytes.size();
  m_entries.emplace_front(key, std::move(bytes));
  m_index[key] = m_entries.begin();
  while (m_index.size() > kMaximumEntries || m_bytes > kMaximumBytes) {
    erase(m_entries.back().first);
  }
}

void ImageByteCache::erase(const std::string& key) {
  const auto it = m_index.find(key);
  if (it == m_index.end()) return;
  m_bytes -= it->second->second.size();
  m_entries.erase(it->second);
  // Erases by iterator: when put evicts, `key` refers into the list node that was just destroyed.
  m_index.erase(it);
}

namespace {

[[noreturn]] void throwMalformed() {
  throw Error("image_format", "The embedded image is not a valid data address.");
}

std::string decodeDataUri(std::string_view uri) {
  constexpr std::string_view kScheme = "data:";
  if (uri.size() < kScheme.size() || QByteArray(uri.data(), kScheme.size()).toLower() != "data:") {
    throwMalformed();
  }
  const std::size_t comma = uri.find(',');
  if (comma == std::string_view::npos) throwMalformed();
  const std::string_view header = uri.substr(kScheme.size(), comma - kScheme.size());
  const std::string_view payload = uri.substr(comma + 1);
  constexpr std::string_view kBase64 = ";base64";
  // Only the end of the header counts, in either case: "image/png;BASE64" matches.
  const bool base64 =
      header.size() >= kBase64.size() &&
      QByteArray(header.substr(header.size() - kBase64.size()).data(), kBase64.size()).toLower() ==
          kBase64.data();
  if (!base64) {
    return QByteArray::fromPercentEncoding(QByteArray(payload.data(), payload.size()))
        .toStdString();
  }
  try {
    return base64Decode(payload);
  } catch (const Error&) {
    throwMalformed();
  }
}

}  // namespace

std::string RivuImageCache::embeddedBytes(const std::string& dataUri) {
  if (const std::string* hit = m_cache.find(dataUri)) return *hit;
  std::string bytes = decodeDataUri(dataUri);
  // put would evict everything, this entry included, for an image over the limit.
  if (bytes.size() <= ImageByteCache::kMaximumBytes) m_cache.put(dataUri, bytes);
  return bytes;
}

}  // namespace trevix
