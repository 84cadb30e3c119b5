#pragma once

// The part of the workspace gateway that does not depend on the workspace's projects: usage
// records and rate-limit snapshots in the older per-owner usage branch, the notification
// operations (unsupported here) and sign-out.
//
// Lifetime: held by std::shared_ptr through RivuFoundationWorkspaceGateway, whose owner (the
// gateway scope) disposes it when it goes. Its tasks keep the services they use, so an upsert in
// flight finishes after the gateway is dropped. Runs on the engine's event loop.

#include "backend/api/document_reference.h"
#include "gateway/workspace/rivu_gateway.h"

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace trevix {

class AuthGateway;
class Backend;
class DebugLog;
class DocumentStore;
class PreferencesStore;
class RivuReadTelemetry;
class SerialQueue;

// What the workspace gateway is made of besides its lower gateways.
struct RivuGatewayServices {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<AuthGateway> auth;
  std::shared_ptr<RivuReadTelemetry> telemetry;
  // Read for the notification preference; none means no stored preference.
  std::shared_ptr<PreferencesStore> preferences{};
  // For background failures; none drops them.
  std::shared_ptr<DebugLog> log{};
  // The proposal outbox's journal: the application support folder (the store's default root when
  // empty) and the engine's journal chain (the gateway's own when none).
  std::filesystem::path proposalJournalRoot{};
  std::shared_ptr<SerialQueue> proposalJournalChain{};
  // The application's state changes; an active application resumes the proposal outbox.
  std::optional<Stream<Qt::ApplicationState>> applicationStates{};
};

class RivuGatewayImpl : public RivuGateway {
 public:
  static constexpr std::string_view kNotificationPreferenceKey =
      "trevix_rivu_notifications_enabled_v1";
  static constexpr std::string_view kRateLimitsFeed = "usage-rate-limits-current";
  static constexpr std::string_view kRecordIdentityMessage =
      "Usage records require a thread and turn identity.";
  static constexpr std::string_view kSnapshotDateMessage =
      "Usage availability snapshots require a date.";
  static constexpr std::string_view kIdentityReassignedMessage =
      "Usage record identity cannot be reassigned.";

  explicit RivuGatewayImpl(RivuGatewayServices services);
  ~RivuGatewayImpl() override;

  // The signed-in account's usage branch. Usage is never filed without an owner: signed out,
  // these throw RivuFoundationException "unauthenticated" (operation "resolve-current-account").
  DocumentReference usageOwnerDocument() const;
  CollectionReference usageRecordsCollection() const;
  CollectionReference usageRateLimitsCollection() const;

  // The stored record merged with a newer report of the same turn, as a full document.
  static Value mergedUsageRecord(const Value& storedDocument, const RivuUsageRecord& incoming);

  // The hook through which the gateway's streams are built (the usage stream among them): the
  // stream that `build` returns.
  template <typename Build>
  std::invoke_result_t<Build&> workspaceStream(Build build) {
    return build();
  }

  QCoro::Task<void> upsertUsageRecord(RivuUsageRecord record) override;
  QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot snapshot) override;
  Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() override;

  QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications(
      bool requestPermission) override;
  QCoro::Task<RivuNotificationRegistrationStatus> disableNotifications() override;
  QCoro::Task<std::optional<bool>> readNotificationPreference() override;
  Stream<RivuNotificationRoute> observeNotificationRoutes() override;
  Stream<RivuNotificationRegistrationStatus> observeNotificationRegistrationStatus() override;

  QCoro::Task<void> signOut() override;
  virtual QCoro::Task<void> revokeNotificationDeviceForSignOut();
  void stopNotificationTokenRefresh();
  void dispose() override;

  bool isDisposed() const { return m_disposed; }
  std::int64_t notificationTokenRefreshGeneration() const { return m_tokenRefreshGeneration; }

 protected:
  const RivuGatewayServices& services() const { return m_services; }
  const std::shared_ptr<Backend>& backend() const { return m_services.backend; }
  const std::shared_ptr<AuthGateway>& auth() const { return m_services.auth; }
  const std::shared_ptr<RivuReadTelemetry>& telemetry() const { return m_services.telemetry; }
  // The signed-in uid, trimmed; empty when nobody is signed in.
  std::string signedInAccount() const;

 private:
  std::string usageOwner() const;
  // The newest rate-limit snapshot's query, measured and decoded.
  Stream<std::vector<RivuUsageRateLimitSnapshot>> usageRateLimitSnapshots();

  RivuGatewayServices m_services;
  std::shared_ptr<DocumentStore> m_documents;
  StreamController<RivuNotificationRegistrationStatus> m_statuses{StreamKind::Broadcast};
  // Never set in this application; kept so that sign-out and dispose stop one if it comes.
  StreamSubscription m_tokenRefresh;
  std::int64_t m_tokenRefreshGeneration = 0;
  bool m_disposed = false;
};

}  // namespace trevix
