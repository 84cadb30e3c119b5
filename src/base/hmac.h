#pragma once

// Message authentication over byte strings (std::string holds bytes here), from OpenSSL.

#include <string>
#include <string_view>

namespace trevix {

// HMAC-SHA-256 of `bytes` under `key`: 32 raw bytes / 64 lower-case hex digits. Throws
// trevix::Error "digest_failed" when OpenSSL cannot compute it.
std::string hmacSha256Raw(std::string_view key, std::string_view bytes);
std::string hmacSha256Hex(std::string_view key, std::string_view bytes);

// Equality whose time does not depend on where the texts differ (for comparing MACs).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace trevix
