#pragma once

#include "base/error.h"
#include "base/value_fwd.h"
#include "gateway/conversation/rivu_project_conversation_turn_route.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// A route decision that broke one of the rules below. Code "invalid_route"; the message is the
// sentence the action tool hands back to the agent.
class FoundationConversationRouteFormatError : public Error {
 public:
  explicit FoundationConversationRouteFormatError(std::string message)
      : Error("invalid_route", std::move(message)) {}
};

// What one `trevix_action` call of a conversation turn asks for, decoded and validated.
struct FoundationConversationRouteDecision {
  static constexpr std::array<std::string_view, 3> kSupportedHostCapabilities = {
      "ticket-owned-cloud-functions-deployment-v1", "ticket-owned-testflight-release-v1",
      "ticket-owned-project-configuration-v1"};
  static constexpr std::array<std::string_view, 3> kWorkTiers = {"simple", "normal", "complex"};

  RivuProjectConversationTurnDisposition disposition =
      RivuProjectConversationTurnDisposition::conversationOnly;
  std::optional<std::string> ticketId{};
  std::optional<std::string> proposalId{};
  std::optional<std::int64_t> expectedProposalRevision{};
  std::optional<std::string> instruction{};
  std::optional<std::string> ticketTitle{};
  std::optional<std::string> ticketDescription{};
  std::optional<std::string> workTier{};
  // Absent when the key was not given; empty when given empty.
  std::optional<std::vector<std::string>> ticketHostCapabilities{};
  bool previewRequired = false;
  bool mergeWhenReady = false;

  // Throws FoundationConversationRouteFormatError with the rule's sentence; a JSON text that does
  // not parse, or a revision that is not a number, throws it as well.
  static FoundationConversationRouteDecision fromMergedJson(std::string_view json);

  // The value's text form, trimmed; none when empty or absent.
  static std::optional<std::string> normalized(const Value* value);
  static std::optional<std::string> normalizedTicketWorkTier(const Value* value);
  // None when the key is absent; throws for a value that is not a list, a blank, repeated or
  // unsupported entry.
  static std::optional<std::vector<std::string>> normalizedTicketHostCapabilities(
      const Value* value);
  // The tier when it is a known one, else "normal".
  static std::string resolvedTicketWorkTier(const Value* value);

  void validateTicketProfile() const;
  bool createsPlannedTicket() const;
};

}  // namespace trevix
