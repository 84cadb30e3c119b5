#pragma once

// What the resident preview service knows: the native side's latest description of each preview
// window by identity key, and per user ticket one slot holding the user's intent, the ticket
// remembered with it, its readable failure, its running reconciliation and whether it is
// transitioning. A desktop user preview's failure lives under its identity key. Both tables keep
// the order in which their keys first came. Plain data on the main engine's loop.

#include "base/async/future.h"
#include "base/value.h"
#include "models/rivu_ticket.h"
#include "preview/resident/preview_instance_description.h"
#include "preview/resident/preview_user_intent.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct PreviewUserTicketSlot {
  std::optional<PreviewUserIntent> intent{};
  std::optional<RivuTicket> ticket{};
  std::optional<std::string> failure{};
  // The one reconciliation of this user ticket that is running.
  std::optional<Future<void>> reconciliation{};
  bool transitioning = false;
};

class PreviewServiceState {
 public:
  static constexpr const char* kStatusError = "error";
  static constexpr const char* kStatusTransitioning = "transitioning";
  static constexpr const char* kStatusOpen = "open";
  static constexpr const char* kStatusClosed = "closed";

  // The cache of native descriptions.
  const nlohmann::ordered_map<std::string, PreviewInstanceDescription>& instances() const {
    return m_instances;
  }
  const PreviewInstanceDescription* cached(const std::string& identityKey) const;
  void cache(const PreviewInstanceDescription& description);
  void uncache(const std::string& identityKey);
  void replaceCache(const std::vector<PreviewInstanceDescription>& descriptions);
  void clearCache() { m_instances.clear(); }

  // The user ticket's slot, made on first use.
  PreviewUserTicketSlot& slot(const std::string& userTicketKey);
  const PreviewUserTicketSlot* findSlot(const std::string& userTicketKey) const;
  const nlohmann::ordered_map<std::string, PreviewUserTicketSlot>& slots() const { return m_slots; }
  // The intent's revision under the key, none without an intent.
  std::optional<std::int64_t> intentRevision(const std::string& userTicketKey) const;

  // A failure under a preview's own key: its identity key for a desktop user preview, else its
  // user-ticket key.
  void setFailure(const PreviewInstanceIdentity& identity, std::string failure);
  void clearFailure(const PreviewInstanceIdentity& identity);
  std::optional<std::string> desktopFailure(const std::string& identityKey) const;

  // The intent's map, then actualOpen, ready, status, instances and failure (only when stored).
  Value userState(const PreviewUserIntent& intent) const;
  // sourceVersion, sourceGeneration, registryCount, instances, users, and result when given.
  Value serviceSnapshot(std::int64_t sourceVersion, std::int64_t sourceGeneration,
                        const std::optional<Value>& result) const;

 private:
  nlohmann::ordered_map<std::string, PreviewInstanceDescription> m_instances;
  nlohmann::ordered_map<std::string, PreviewUserTicketSlot> m_slots;
  nlohmann::ordered_map<std::string, std::string> m_desktopFailures;
};

}  // namespace trevix
