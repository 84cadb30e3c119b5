/*
 * Makes the random identifiers of the host and checks the form of those that come back from
 * storage or a channel. The checks look at form alone and say nothing about where a value came
 * from.
 */
#include "platform/host/rivu_identifier_generator.h"

#include "base/crypto.h"
#include "base/text.h"

namespace trevix {

namespace {

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string RivuIdentifierGenerator::uuidV4() {
  return trevix::uuidV4();
}

std::string RivuIdentifierGenerator::hostProof() {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, the
  // length isExactHostProof demands.
  return base64UrlEncode(secureRandomBytes(32), Base64Padding::Unpadded);
}

bool RivuIdentifierGenerator::isUuidV4(std::string_view text) {
  // Works on a trimmed, lowered copy, so a padded or upper-case UUID passes; a caller that needs
  // the canonical form must normalise its own text.
  std::string value = text::trim(text);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isLowerHex(c)) {
      return false;
    }
  }
  return value[14] == '4' &&
         (value[19] == '8' || value[19] == '9' || value[19] == 'a' || value[19] == 'b');
}

bool RivuIdentifierGenerator::isHostProof(std::string_view text) {
  return isExactHostProof(text::trim(text));
}

bool RivuIdentifierGenerator::isExactHostProof(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    if (!isBase64Url(c)) return false;
  }
  return true;
}

}  // namespace trevix
