#pragma once

#include "base/time.h"
#include "chat/timeline/conversation_timeline_entry.h"

#include <set>
#include <string>
#include <vector>

namespace trevix {

// Decides which fresh replies of one timeline reveal their text progressively: a reply that
// reached the timeline after its first build, not during or right after an older-history load,
// created within 30 s and after the tracker. Each row gets one chance.
class ConversationTextRevealTracker {
 public:
  static constexpr Duration kRecentWindow = std::chrono::seconds(30);

  ConversationTextRevealTracker(Instant createdAt,
                                const std::vector<ConversationTimelineEntry>& rows);

  void observe(const std::vector<ConversationTimelineEntry>& rows, bool suppress, Instant now);
  // Consumes the row's chance; whether it reveals.
  bool take(const ConversationTimelineEntry& row, Instant now);

  bool isRecent(const ConversationTimelineEntry& row, Instant now) const;
  bool isPending(const std::string& identity) const { return m_pending.contains(identity); }

 private:
  Instant m_createdAt;
  std::set<std::string> m_seen;
  std::set<std::string> m_pending;
};

// When the list asks for older history: within 72 of the oldest end while moving toward it, once
// until the reader moves more than 96 away again.
class ConversationOlderHistoryTrigger {
 public:
  static constexpr double kRequestDistance = 72;
  static constexpr double kRearmDistance = 96;

  // True when older history should be requested now.
  bool evaluate(double distanceToOldest, bool towardOlder, bool isLoadingOlderMessages,
                bool hasMoreMessages);
  bool requested() const { return m_requested; }

 private:
  bool m_requested = false;
};

}  // namespace trevix
