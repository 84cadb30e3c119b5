#pragma once

// The crash-safe journal of local Main Chat integrations: one JSON file per generation under
// "<Application Support>/main_chat_recovery/local_integrations/<organization>/<project>/".
// Every write replaces the file atomically (with the folder synced), so a reader sees the old or
// the new record, never half of one. The store keeps no state and does no locking: one Main Chat
// change runs on a host at a time and it owns its generation's file.
//
// Lifetime: synchronous; the debug log, when given, must outlive the store.

#include "agents/host/main_chat/foundation_pending_main_chat_local_integration.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class DebugLog;
class RivuHostLaunchIdentity;

class FoundationMainChatLocalIntegrationStore {
 public:
  virtual ~FoundationMainChatLocalIntegrationStore() = default;

  virtual void write(const std::string& applicationSupportRoot,
                     const FoundationPendingMainChatLocalIntegration& record) const = 0;
  virtual std::optional<FoundationPendingMainChatLocalIntegration> read(
      const std::string& applicationSupportRoot, const std::string& generationId,
      const std::string& organizationId, const std::string& projectId) const = 0;
  virtual void remove(const std::string& applicationSupportRoot,
                      const FoundationPendingMainChatLocalIntegration& record) const = 0;
  // This host's records, oldest first.
  virtual std::vector<FoundationPendingMainChatLocalIntegration> pendingRecords(
      const RivuHostLaunchIdentity& identity) const = 0;
};

class FoundationMainChatLocalIntegrationStoreImpl final
    : public FoundationMainChatLocalIntegrationStore {
 public:
  // The suffix of a record set aside by the listing; it no longer ends in ".json".
  static constexpr std::string_view kQuarantineSuffix = ".quarantined";

  explicit FoundationMainChatLocalIntegrationStoreImpl(DebugLog* log = nullptr);

  void write(const std::string& applicationSupportRoot,
             const FoundationPendingMainChatLocalIntegration& record) const override;
  std::optional<FoundationPendingMainChatLocalIntegration> read(
      const std::string& applicationSupportRoot, const std::string& generationId,
      const std::string& organizationId, const std::string& projectId) const override;
  void remove(const std::string& applicationSupportRoot,
              const FoundationPendingMainChatLocalIntegration& record) const override;
  // Lists the root the writers use (the managed path policy's, overrides included). A record of
  // another host, or one that does not decode, is logged and renamed aside instead of failing the
  // listing, so one bad file cannot stop every other recovery on this host.
  std::vector<FoundationPendingMainChatLocalIntegration> pendingRecords(
      const RivuHostLaunchIdentity& identity) const override;

  static FoundationPendingMainChatLocalIntegration decode(const std::filesystem::path& file);
  static void validate(const FoundationPendingMainChatLocalIntegration& record);
  static void assertSameIntent(const FoundationPendingMainChatLocalIntegration& stored,
                               const FoundationPendingMainChatLocalIntegration& next);
  static std::string safeIdentifier(std::string_view value, std::string_view name);
  static std::filesystem::path recordFile(std::string_view root, std::string_view generationId,
                                          std::string_view organizationId,
                                          std::string_view projectId);
  static std::string applicationSupportRoot();
  // The file's text: two-space JSON without a trailing newline.
  static std::string encode(const FoundationPendingMainChatLocalIntegration& record);

 private:
  void quarantine(const std::filesystem::path& file, const std::exception_ptr& error) const;

  DebugLog* m_log = nullptr;
};

}  // namespace trevix
