#pragma once

// The device's memory of the launch account: which account last launched here, whether it had
// finished setup, its organization, and whether the client cache holds its projects. The client
// cache belongs to one account; another account taking over the device clears it. The values
// live in memory for the engine and are mirrored in the user's preferences.
//
// Lifetime: one per engine, held by std::shared_ptr by the engine's context and the session
// provider. Its operations copy the store and the cache they need before their first wait, so
// a write already started still lands after the last owner is gone. The in-memory values change
// before the first wait of every operation. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class DebugLog;
class PreferencesStore;
class RivuClientCache;

struct LaunchValues {
  std::optional<std::string> launchAccountId;
  bool launchSetup = false;
  std::optional<std::string> launchOrganizationId;
  // Absent: the client cache was not examined, or is gone.
  std::optional<bool> cachedProjectsAvailable;

  friend bool operator==(const LaunchValues&, const LaunchValues&) = default;
};

class AuthBootstrap {
 public:
  static constexpr std::string_view kAccountIdKey = "trevix_rivu_launch_account_id_v1";
  static constexpr std::string_view kSetupKey = "trevix_rivu_launch_setup_v1";
  static constexpr std::string_view kOrganizationIdKey = "trevix_rivu_launch_organization_id_v1";

  // A log to note a client cache that could not be used; none drops the note.
  AuthBootstrap(std::shared_ptr<PreferencesStore> preferences,
                std::shared_ptr<RivuClientCache> clientCache, std::shared_ptr<DebugLog> log = {});

  // Loads the launch values and reconciles them with the signed-in uid (none: nobody).
  QCoro::Task<void> initialize(std::optional<std::string> uid);

  bool hasSetupFor(std::string_view uid) const;
  std::optional<std::string> organizationIdFor(std::string_view uid) const;
  bool ownsWorkspaceCache(std::string_view uid) const;

  // Each completes after its preference writes; callers usually start them without waiting.
  QCoro::Task<void> rememberOrganization(std::string uid, std::string organizationId);
  QCoro::Task<void> rememberSetup(std::string uid);
  QCoro::Task<void> rememberWorkspace(std::string uid);

  const LaunchValues& values() const { return *m_values; }

 private:
  std::shared_ptr<PreferencesStore> m_preferences;
  std::shared_ptr<RivuClientCache> m_clientCache;
  std::shared_ptr<DebugLog> m_log;
  // Shared with the operations in flight.
  std::shared_ptr<LaunchValues> m_values = std::make_shared<LaunchValues>();
};

}  // namespace trevix
