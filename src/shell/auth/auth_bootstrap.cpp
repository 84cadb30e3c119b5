/*
 * Remembers which account last launched, with its setup flag and organization, and ties the client
 * cache to that account. initialize loads the values, then either forgets them because a different
 * uid or nobody is signed in, or examines the cache and may adopt it for the uid. The remember
 * operations change the shared in-memory values first and then load and write the preferences, so
 * the queries, which read memory alone, give the new answer at once.
 */
#include "shell/auth/auth_bootstrap.h"

#include "backend/api/preferences_store.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/workspace/rivu_client_cache.h"

#include <utility>

namespace trevix {

namespace {

std::optional<std::string> trimmedPreference(const PreferencesStore& preferences,
                                             std::string_view key) {
  std::optional<std::string> stored = preferences.getString(key);
  if (!stored) return std::nullopt;
  return text::trim(*stored);
}

// Whether the cached document lists projects. A `projects` entry that is not a list leaves the
// cache unusable: none is thrown, the caller drops the cache.
std::optional<bool> cachedProjectsIn(const Value& document) {
  // A missing or null entry and an empty list all give false, a readable cache without projects;
  // one element is enough for true.
  const auto projects = document.find("projects");
  if (projects == document.end() || projects->is_null()) return false;
  if (!projects->is_array()) return std::nullopt;
  return !projects->empty();
}

}  // namespace

AuthBootstrap::AuthBootstrap(std::shared_ptr<PreferencesStore> preferences,
                             std::shared_ptr<RivuClientCache> clientCache,
                             std::shared_ptr<DebugLog> log)
    : m_preferences(std::move(preferences)),
      m_clientCache(std::move(clientCache)),
      m_log(std::move(log)) {}

QCoro::Task<void> AuthBootstrap::initialize(std::optional<std::string> uid) {
  // After the first wait this object may be gone, so the rest of the coroutine uses these copies
  // and no member.
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  const std::shared_ptr<RivuClientCache> cache = m_clientCache;
  const std::shared_ptr<DebugLog> log = m_log;
  const std::shared_ptr<LaunchValues> values = m_values;

  co_await preferences->load();
  values->launchAccountId = trimmedPreference(*preferences, kAccountIdKey);
  // A blank stored id counts as absent. Kept as an empty text, it would differ from a signed-in
  // uid and lead into the branch that clears the cache.
  if (values->launchAccountId && values->launchAccountId->empty()) values->launchAccountId.reset();
  values->launchSetup = preferences->getBool(kSetupKey).value_or(false);
  values->launchOrganizationId = trimmedPreference(*preferences, kOrganizationIdKey);

  const std::string wanted = uid ? text::trim(*uid) : std::string();
  if (values->launchAccountId && *values->launchAccountId != wanted) {
    // Signed out, or another account: forget the launch account and its cached workspace.
    co_await cache->clear();
    *values = LaunchValues{};
    // The keys go after the cache is cleared. With the id gone and the old cache still there, the
    // next launch would adopt those projects for the account then signed in.
    co_await preferences->remove(std::string(kAccountIdKey));
    co_await preferences->remove(std::string(kSetupKey));
    co_await preferences->remove(std::string(kOrganizationIdKey));
    co_return;
  }

  const std::optional<Value> document = co_await cache->read();
  values->cachedProjectsAvailable.reset();
  if (document) {
    values->cachedProjectsAvailable = cachedProjectsIn(*document);
    // Tests for absence, not for false: a cache that merely lists no projects stays.
    if (!values->cachedProjectsAvailable) {
      // A cache this application cannot read would stop every start-up; it is only a cache.
      if (log) log->write("Trevix Rivu dropped a workspace cache whose projects are not a list");
      co_await cache->clear();
    }
  }

  // Example: no stored id, uid u7 and one cached project make u7 the launch account with setup
  // done; an empty project list changes nothing.
  if (!wanted.empty() && !values->launchAccountId && values->cachedProjectsAvailable == true) {
    // A cache this account left before the launch keys existed.
    values->launchAccountId = wanted;
    values->launchSetup = true;
    co_await preferences->setString(std::string(kAccountIdKey), wanted);
    co_await preferences->setBool(std::string(kSetupKey), true);
  }
}

bool AuthBootstrap::hasSetupFor(std::string_view uid) const {
  const std::string id = text::trim(uid);
  if (id.empty() || m_values->launchAccountId != id) return false;
  // An examined cache outranks the stored flag: a flag of true beside a cache without projects
  // gives false. The flag decides when there is no verdict on the cache.
  return m_values->cachedProjectsAvailable.value_or(m_values->launchSetup);
}

std::optional<std::string> AuthBootstrap::organizationIdFor(std::string_view uid) const {
  if (m_values->launchAccountId != text::trim(uid)) return std::nullopt;
  if (!m_values->launchOrganizationId) return std::nullopt;
  std::string organization = text::trim(*m_values->launchOrganizationId);
  if (organization.empty()) return std::nullopt;
  return organization;
}

bool AuthBootstrap::ownsWorkspaceCache(std::string_view uid) const {
  const std::string id = text::trim(uid);
  return !id.empty() && m_values->launchAccountId == id;
}

QCoro::Task<void> AuthBootstrap::rememberOrganization(std::string uid, std::string organizationId) {
  const std::string account = text::trim(uid);
  const std::string organization = text::trim(organizationId);
  if (account.empty() || organization.empty()) co_return;
  const std::shared_ptr<LaunchValues> values = m_values;
  const bool accountChanged = values->launchAccountId != account;
  if (!accountChanged && values->launchOrganizationId == organization) co_return;
  values->launchAccountId = account;
  values->launchOrganizationId = organization;
  if (accountChanged) {
    values->launchSetup = false;
    values->cachedProjectsAvailable.reset();
  }
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  const std::shared_ptr<RivuClientCache> cache = m_clientCache;
  co_await preferences->load();
  // The cache goes before the new id is written: stopping in between leaves the old id stored, not
  // the new account paired with the other account's projects.
  if (accountChanged) co_await cache->clear();
  co_await preferences->setString(std::string(kAccountIdKey), account);
  co_await preferences->setString(std::string(kOrganizationIdKey), organization);
  if (accountChanged) co_await preferences->setBool(std::string(kSetupKey), false);
}

QCoro::Task<void> AuthBootstrap::rememberSetup(std::string uid) {
  const std::string account = text::trim(uid);
  if (account.empty()) co_return;
  const std::shared_ptr<LaunchValues> values = m_values;
  // Returns when setup is already recorded as open and there is no verdict on the cache. A verdict
  // of false goes on, since it stands for a cache document that was read and not yet dropped here.
  if (values->launchAccountId == account && !values->launchSetup &&
      !values->cachedProjectsAvailable) {
    co_return;
  }
  // Dropped even for the same account: its workspace is gone.
  values->launchAccountId = account;
  values->launchSetup = false;
  values->cachedProjectsAvailable.reset();
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  const std::shared_ptr<RivuClientCache> cache = m_clientCache;
  co_await preferences->load();
  co_await cache->clear();
  co_await preferences->setString(std::string(kAccountIdKey), account);
  co_await preferences->setBool(std::string(kSetupKey), false);
}

QCoro::Task<void> AuthBootstrap::rememberWorkspace(std::string uid) {
  const std::string account = text::trim(uid);
  if (account.empty()) co_return;
  const std::shared_ptr<LaunchValues> values = m_values;
  // Repeated confirmations for the same account end here without touching the preferences.
  if (values->launchAccountId == account && values->launchSetup) co_return;
  values->launchAccountId = account;
  values->launchSetup = true;
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  co_await preferences->load();
  co_await preferences->setString(std::string(kAccountIdKey), account);
  co_await preferences->setBool(std::string(kSetupKey), true);
}

}  // namespace trevix
