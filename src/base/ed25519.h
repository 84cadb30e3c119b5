#pragma once

// Ed25519 signatures with raw 32-byte keys and 64-byte signatures, through OpenSSL: what signs
// and checks the program's update feed and its release archives.

#include <string>
#include <string_view>

namespace trevix {

// Throws trevix::Error "invalid_private_key" for a key that is not 32 bytes (the message never
// holds the key), "signature_failed" when OpenSSL fails.
std::string ed25519PublicKey(std::string_view privateKey);
std::string ed25519Sign(std::string_view privateKey, std::string_view bytes);
// False for any malformed key or signature.
bool ed25519Verify(std::string_view publicKey, std::string_view bytes, std::string_view signature);

}  // namespace trevix
