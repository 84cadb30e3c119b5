/*
 * Turns what an operation would create into an identity string and holds one key for each
 * identity. The caller builds the identity, reserves its key before sending and releases it after
 * a result, so reserving again without a release gives the same key back. The keys live in this
 * object's memory and end with it.
 */
#include "projects/catalog/project_operation_keys.h"

#include "base/clock.h"
#include "base/text.h"

namespace trevix {

namespace {

std::string joinedIdentity(std::initializer_list<std::string> parts) {
  std::string identity;
  bool first = true;
  for (const std::string& part : parts) {
    // The flag, not identity.empty(), decides about the separator, so an empty first part still
    // gets one: "" and "a" are joined as NUL and a, which differs from "a" alone.
    if (!first) identity.push_back('\0');
    identity += part;
    first = false;
  }
  return identity;
}

}  // namespace

std::string ProjectOperationKeys::creationIdentity(std::string_view organizationId,
                                                   std::string_view name,
                                                   std::string_view projectRootPath,
                                                   std::string_view repositoryStorageKey,
                                                   std::string_view ticketPrefix) {
  // Surrounding spaces and the case of the ticket prefix do not make another operation; the case
  // of the name does.
  return joinedIdentity({text::trim(organizationId), text::trim(repositoryStorageKey),
                         text::trim(projectRootPath), text::trim(name),
                         text::toUpper(text::trim(ticketPrefix))});
}

std::string ProjectOperationKeys::linkIdentity(std::string_view organizationId,
                                               std::string_view projectId,
                                               std::string_view repositoryStorageKey,
                                               std::string_view projectRootPath,
                                               std::string_view topology) {
  return joinedIdentity({text::trim(organizationId), text::trim(projectId),
                         text::trim(repositoryStorageKey), text::trim(projectRootPath),
                         std::string(topology)});
}

std::string ProjectOperationKeys::newKey(Instant now) {
  return std::string(kKeyPrefix) + std::to_string(now.microsecondsSinceEpoch());
}

std::string ProjectOperationKeys::reserve(const std::string& identity, const Clock& clock) {
  const auto [it, added] = m_keys.try_emplace(identity);
  if (!added) return it->second;
  // Two operations reserved within one microsecond still get keys of their own.
  std::int64_t micros = clock.now().microsecondsSinceEpoch();
  // This also covers a clock that was set back: after 1000 was issued, a reading of 990 gives
  // 1001.
  if (m_lastIssued && micros <= *m_lastIssued) micros = *m_lastIssued + 1;
  m_lastIssued = micros;
  it->second = newKey(Instant::fromMicrosecondsSinceEpoch(micros));
  return it->second;
}

void ProjectOperationKeys::release(const std::string& identity, const std::string& key) {
  const auto it = m_keys.find(identity);
  // The comparison keeps a late release of an older key from dropping the one reserved since for
  // the same identity.
  if (it != m_keys.end() && it->second == key) m_keys.erase(it);
}

std::optional<std::string> ProjectOperationKeys::reserved(const std::string& identity) const {
  const auto it = m_keys.find(identity);
  if (it == m_keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace trevix
