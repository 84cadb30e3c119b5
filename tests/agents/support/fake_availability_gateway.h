#pragma once

// The workspace gateway as the agent availability provider sees it, for tests: the model catalog
// and host presence are streams the test feeds (each replays its last value), conversations are
// read from a map, and every settings write is written down (or refused, when the test says so).

#include "agents/availability/agent_availability_gateway.h"
#include "base/error.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class FakeAvailabilityGateway final : public AgentAvailabilityGateway {
 public:
  Stream<std::vector<RivuModelOption>> observeModelCatalog() override { return catalog.stream(); }
  Stream<std::optional<RivuHostPresence>> observeHostPresence() override {
    return presence.stream();
  }
  QCoro::Task<std::optional<RivuConversation>> readConversation(
      std::string conversationId) override {
    reads.push_back(conversationId);
    const auto found = conversations.find(conversationId);
    co_return found == conversations.end() ? std::nullopt : std::optional(found->second);
  }
  QCoro::Task<void> updateConversationSettings(
      RivuWorkspaceConversationSettings settings) override {
    attempts.push_back(settings);
    if (refuseWrites) throw Error("unavailable", "The backend is unreachable.");
    writes.push_back(std::move(settings));
    co_return;
  }

  StreamController<std::vector<RivuModelOption>> catalog{StreamKind::ReplayLast};
  StreamController<std::optional<RivuHostPresence>> presence{StreamKind::ReplayLast};
  std::map<std::string, RivuConversation> conversations;
  bool refuseWrites = false;
  std::vector<std::string> reads;
  std::vector<RivuWorkspaceConversationSettings> attempts;
  std::vector<RivuWorkspaceConversationSettings> writes;
};

}  // namespace trevix::test
