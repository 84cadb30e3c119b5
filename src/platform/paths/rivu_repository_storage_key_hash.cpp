/*
 * Hashes a text to 64 bits and renders the value as hex from two 32-bit halves, the top bit of the
 * high half choosing between the plain and the signed form.
 */
#include "platform/paths/rivu_repository_storage_key_hash.h"

#include "base/crypto.h"

#include <cstdio>

namespace trevix {

std::string RivuRepositoryStorageKeyHash::digest(std::string_view text) {
  const std::uint64_t value = fnv1a64(text);
  return render(static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value));
}

std::string RivuRepositoryStorageKeyHash::render(std::uint32_t high, std::uint32_t low) {
  char buffer[32];
  if ((high & 0x80000000u) == 0) {
    std::snprintf(buffer, sizeof buffer, "%08x%08x", high, low);
    return buffer;
  }
  const std::uint64_t value = (static_cast<std::uint64_t>(high) << 32) | low;
  const std::uint64_t magnitude = ~value + 1;  // 2^64 - value
  std::snprintf(buffer, sizeof buffer, "-%llx", static_cast<unsigned long long>(magnitude));
  std::string out = buffer;
  // A magnitude of 2 gives "-2", padded to "00000000000000-2"; a magnitude of 2^63 already takes
  // 17 characters and stays as it is.
  if (out.size() < 16) out.insert(0, 16 - out.size(), '0');
  return out;
}

}  // namespace trevix
