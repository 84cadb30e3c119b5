#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trevix {

// The digest in a repository storage key. The key is stored in the backend and in local
// registries, so neither the hash nor its rendering may ever change.
class RivuRepositoryStorageKeyHash {
 public:
  RivuRepositoryStorageKeyHash() = delete;

  // 64-bit FNV-1a over the UTF-8 bytes of `text`, rendered.
  static std::string digest(std::string_view text);

  // Reads the value as a signed 64-bit integer: 16 lower-case hex digits when non-negative, else
  // "-" and the magnitude's hex digits, left-padded with "0" (before the sign) to 16 characters.
  static std::string render(std::uint32_t high, std::uint32_t low);
};

}  // namespace trevix
