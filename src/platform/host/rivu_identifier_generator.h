#pragma once

#include <string>
#include <string_view>

namespace trevix {

// The application's random identifiers: UUIDs version 4 and host proofs.
class RivuIdentifierGenerator {
 public:
  RivuIdentifierGenerator() = delete;

  // 36 characters, lower case, from the secure random generator.
  static std::string uuidV4();
  // 32 secure random bytes, base64url without "=": 43 characters.
  static std::string hostProof();

  // The text, trimmed and lower-cased, is a UUID version 4 (variant 1).
  static bool isUuidV4(std::string_view text);
  // The text, trimmed, is 43 characters of the base64url alphabet.
  static bool isHostProof(std::string_view text);
  // Exactly 43 characters of the base64url alphabet, nothing trimmed.
  static bool isExactHostProof(std::string_view text);
};

}  // namespace trevix
