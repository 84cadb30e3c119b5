/*
 * Resolves the two durable values of this host, both by the rule that a stored value beats the
 * candidate. The install identity is read, added when absent and read back directly on the secret
 * store. The proof goes through the method channel, whose handler does the same steps, and the
 * answer is validated again here. Errors from either path are turned into one exception type with
 * a code and a message.
 */
#include "platform/host/rivu_host_install_identity_store.h"

#include "base/channels/channel_error.h"
#include "base/text.h"
#include "platform/host/host_keychain_channel.h"
#include "platform/host/host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

namespace {

// Trims and lowers ASCII letters only, so " 9F3A" becomes "9f3a" whatever the locale. It checks
// nothing; the caller validates the result.
std::string normalisedUuid(std::string_view text) {
  std::string value = text::trim(text);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

[[noreturn]] void failIdentity(std::string code, std::string message) {
  throw RivuPlatformFoundationException(std::move(code), std::move(message));
}

std::string messageOr(const std::string& error, const char* fallback) {
  std::string trimmed = text::trim(error);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

QCoro::Task<std::string> resolveHostProofThroughChannel(MethodChannel channel,
                                                        std::string candidate) {
  // This check ignores surrounding whitespace while the channel's handler does not, so a padded
  // candidate passes here and is refused there under the same code.
  if (!RivuIdentifierGenerator::isHostProof(candidate)) {
    failIdentity("invalid_candidate_host_proof", "The candidate Mac host proof is invalid.");
  }
  Value answer;
  Value arguments = Value::object();
  arguments["candidate"] = candidate;
  try {
    answer = co_await channel.invokeMethod(HostKeychainChannel::kResolveHostProof,
                                           std::move(arguments));
  } catch (const MissingChannelHandler&) {
    failIdentity("keychain_bridge_unavailable", "The native Mac Keychain service is unavailable.");
  } catch (const MethodNotImplemented&) {
    failIdentity("keychain_bridge_unavailable", "The native Mac Keychain service is unavailable.");
  } catch (const ChannelError& error) {
    // The handler's own code passes through unchanged, so callers can still tell a missing keyring
    // from a failed read or write.
    failIdentity(error.code(), messageOr(error.message(), "The native Mac Keychain operation failed."));
  }
  // A null or empty answer gets its own code, apart from the one for text that is present but
  // malformed.
  if (answer.is_null() || (answer.is_string() && answer.get<std::string>().empty())) {
    failIdentity("empty_keychain_identity", "The native Keychain service returned an empty identity.");
  }
  if (!answer.is_string() || !RivuIdentifierGenerator::isHostProof(answer.get<std::string>())) {
    failIdentity("invalid_keychain_host_proof", "The Keychain Mac host proof is invalid.");
  }
  // The value that was validated, not the untrimmed answer.
  co_return text::trim(answer.get<std::string>());
}

KeyringHostInstallIdentityStore::KeyringHostInstallIdentityStore(
    std::shared_ptr<HostSecretStore> secrets, MethodChannel keychainChannel)
    : m_secrets(std::move(secrets)), m_channel(std::move(keychainChannel)) {}

QCoro::Task<std::string> KeyringHostInstallIdentityStore::resolve(std::string candidate) {
  // This copy keeps the secret store alive across the suspensions below, even if this object goes
  // away meanwhile.
  const std::shared_ptr<HostSecretStore> secrets = m_secrets;
  if (!RivuIdentifierGenerator::isUuidV4(candidate)) {
    failIdentity("invalid_candidate_install_id", "The candidate host installation identity is invalid.");
  }
  // Yields nothing only for an absent item; a failed read or a malformed value throws, so a
  // damaged identity is never taken for a missing one and written over. The closure stays in this
  // coroutine's frame, which keeps its capture valid while the read is suspended.
  const auto readIdentity = [secrets]() -> QCoro::Task<std::optional<std::string>> {
    const SecretRead read = co_await secrets->read(kInstallIdentityAccount);
    if (read.keyringMissing) failIdentity(kHostKeyringMissingCode, read.error);
    if (read.kind == SecretRead::Kind::Failed) {
      failIdentity(
          "keychain_install_identity_read_failed",
          messageOr(read.error, "The host installation identity could not be read from Keychain."));
    }
    if (read.kind == SecretRead::Kind::Missing) co_return std::nullopt;
    const std::string identity = normalisedUuid(read.value);
    if (!RivuIdentifierGenerator::isUuidV4(identity)) {
      failIdentity("invalid_keychain_install_identity",
           "The Keychain host installation identity is invalid.");
    }
    co_return identity;
  };
  if (const auto existing = co_await readIdentity()) co_return *existing;
  // The outcome is not judged yet. If another launch stored its identity first, the add answers
  // Duplicate and the read-back returns that identity, not the candidate.
  const SecretAdd added = co_await secrets->add(kInstallIdentityAccount, candidate);
  // Also when the add lost to another writer: the read-back decides.
  if (const auto stored = co_await readIdentity()) co_return *stored;
  // Reached only when the read-back found no item, which covers a failed add and also one that
  // reported success but left nothing to read.
  if (added.keyringMissing) failIdentity(kHostKeyringMissingCode, added.error);
  failIdentity("keychain_install_identity_write_failed",
       messageOr(added.error, "The host installation identity could not be stored in Keychain."));
}

QCoro::Task<std::string> KeyringHostInstallIdentityStore::resolveProof(std::string candidate) {
  co_return co_await resolveHostProofThroughChannel(m_channel, std::move(candidate));
}

}  // namespace trevix
