#pragma once

// Signs and checks the tokens the embedded backend issues (custom tokens, session tokens) with a
// per-install secret: HMAC-SHA-256 over the claims. The secret never appears in the code: it is
// drawn at random and kept in an owner-only file of the backend's folder, given by the
// configuration, or, for a backend held in memory, drawn for that backend alone.

#include "base/value.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class AuthTokenSigner {
 public:
  static constexpr std::size_t kMinimumKeySize = 32;

  // Throws BackendError "invalid-argument" for a key shorter than kMinimumKeySize bytes.
  explicit AuthTokenSigner(std::string key);

  // A signer with a fresh random key.
  static AuthTokenSigner withRandomKey();
  // The key kept in `file`, created with a random key on first use. Throws BackendError
  // "failed-precondition" for a file that others can read, a link, or a key of the wrong form.
  static AuthTokenSigner fromKeyFile(const std::filesystem::path& file);

  // "v1.<claims>.<signature>", both parts base64url. `claims` must be an object.
  std::string sign(const Value& claims) const;

  // The claims when the token is well formed and was signed with this key; none otherwise.
  std::optional<Value> verify(std::string_view token) const;

 private:
  std::string mac(std::string_view signedPart) const;

  std::string m_key;
};

}  // namespace trevix
