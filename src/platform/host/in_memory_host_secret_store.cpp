/*
 * Answers reads and adds from a map, with public switches that make it imitate other keyrings or
 * failures. Both calls count themselves first, then give up a loop turn if told to, then let a
 * preset failure win over the map, so the state after that turn decides the answer.
 */
#include "platform/host/in_memory_host_secret_store.h"

#include "base/async/copied.h"
#include "base/async/post.h"

namespace trevix {

QCoro::Task<SecretRead> InMemoryHostSecretStore::read(std::string account) {
  ++readCount;
  if (yields) co_await afterCurrentEvent();
  if (readFailure) co_return copied(*readFailure);
  const auto found = m_items.find(account);
  if (found == m_items.end()) co_return SecretRead{SecretRead::Kind::Missing, {}, {}, 0};
  co_return SecretRead{SecretRead::Kind::Found, found->second, {}, 0};
}

QCoro::Task<SecretAdd> InMemoryHostSecretStore::add(std::string account, std::string value) {
  ++addCount;
  if (yields) co_await afterCurrentEvent();
  if (addFailure) co_return copied(*addFailure);
  // The forced answer is tested first, so it holds even for an absent account; replacesOnAdd skips
  // the lookup and lets the assignment below overwrite.
  if (addAnswersDuplicate || (!replacesOnAdd && m_items.count(account) != 0)) {
    co_return SecretAdd{SecretAdd::Kind::Duplicate, "The item already exists.", -25299};
  }
  if (!dropAdds) m_items[account] = std::move(value);
  co_return SecretAdd{SecretAdd::Kind::Stored, {}, 0};
}

std::optional<std::string> InMemoryHostSecretStore::stored(const std::string& account) const {
  const auto found = m_items.find(account);
  if (found == m_items.end()) return std::nullopt;
  return found->second;
}

}  // namespace trevix
