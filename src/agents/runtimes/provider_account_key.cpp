/*
 * Derives a stable account key by hashing a normalised e-mail address together with its backend,
 * so one address gives different keys under different backend names.
 */
#include "agents/runtimes/provider_account_key.h"

#include "base/crypto.h"
#include "base/text.h"

namespace trevix {

std::optional<std::string> ProviderAccountKey::fromEmail(std::string_view backend,
                                                         const Value& email) {
  if (!email.is_string()) return std::nullopt;
  const std::string address = text::toLower(text::trim(email.get_ref<const std::string&>()));
  if (address.empty()) return std::nullopt;
  return sha256Hex("trevix-provider-v1:" + std::string(backend) + ":" + address);
}

}  // namespace trevix
