#include "agents/runs/foundation_check_record_authenticator.h"

#include "base/crypto.h"
#include "base/hmac.h"
#include "platform/host/host_secret_store.h"

#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kKeyBytes = 32;

bool isKeyText(const std::string& text) {
  if (text.size() != kKeyBytes * 2) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

FoundationCheckRecordAuthenticator::FoundationCheckRecordAuthenticator(
    std::shared_ptr<HostSecretStore> store)
    : m_store(std::move(store)) {}

QCoro::Task<std::string> FoundationCheckRecordAuthenticator::key() {
  if (m_key) co_return std::string(*m_key);  // a copy: QCoro moves from what it returns
  const std::shared_ptr<HostSecretStore> store = m_store;
  SecretRead read = co_await store->read(kKeyAccount);
  if (read.kind == SecretRead::Kind::Missing) {
    const std::string made = toHex(secureRandomBytes(kKeyBytes));
    const SecretAdd added = co_await store->add(kKeyAccount, made);
    if (added.kind == SecretAdd::Kind::Stored) {
      read = SecretRead{.kind = SecretRead::Kind::Found, .value = made};
    } else if (added.kind == SecretAdd::Kind::Duplicate) {
      // Another engine stored its key first: that one is the host's.
      read = co_await store->read(kKeyAccount);
    } else {
      read = SecretRead{.kind = SecretRead::Kind::Failed, .error = added.error};
    }
  }
  // Awaits above may have raced another caller: the first key kept wins for this engine.
  if (m_key) co_return std::string(*m_key);  // a copy: QCoro moves from what it returns
  if (read.kind == SecretRead::Kind::Found && isKeyText(read.value)) {
    m_key = read.value;
  } else {
    // Records sealed under this key are trusted by this launch only; nothing else is lost.
    m_key = toHex(secureRandomBytes(kKeyBytes));
  }
  co_return std::string(*m_key);  // a copy: QCoro moves from what it returns
}

QCoro::Task<std::string> FoundationCheckRecordAuthenticator::seal(std::string scope,
                                                                  std::string bytes) {
  const std::string secret = co_await key();
  co_return hmacSha256Hex(secret, scope + '\0' + bytes);
}

QCoro::Task<bool> FoundationCheckRecordAuthenticator::verify(std::string scope, std::string bytes,
                                                             std::string mac) {
  const std::string expected = co_await seal(std::move(scope), std::move(bytes));
  co_return constantTimeEquals(expected, mac);
}

}  // namespace trevix
