#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FieldPath;

enum class RivuPlanProposalStatus { proposed, applying, accepted, rejected, superseded };

template <>
struct EnumNames<RivuPlanProposalStatus> {
  static constexpr std::string_view type = "RivuPlanProposalStatus";
  static constexpr std::array<std::string_view, 5> names = {"proposed", "applying", "accepted",
                                                            "rejected", "superseded"};
};

enum class RivuPlanProposalApprovalMode { plan, queue, start };

template <>
struct EnumNames<RivuPlanProposalApprovalMode> {
  static constexpr std::string_view type = "RivuPlanProposalApprovalMode";
  static constexpr std::array<std::string_view, 3> names = {"plan", "queue", "start"};
};

enum class RivuPlanMutationKind {
  updateProject,
  createTicket,
  updateTicket,
  deleteTicket,
  reorderTickets,
  unsupported,
};

template <>
struct EnumNames<RivuPlanMutationKind> {
  static constexpr std::string_view type = "RivuPlanMutationKind";
  static constexpr std::array<std::string_view, 6> names = {"updateProject",  "createTicket",
                                                            "updateTicket",   "deleteTicket",
                                                            "reorderTickets", "unsupported"};
};

// One proposed change of a plan; its data is interpreted by the kind's consumer, not here.
struct RivuPlanMutation {
  const std::string id{};
  const RivuPlanMutationKind kind = RivuPlanMutationKind::unsupported;
  const std::shared_ptr<const Value> data{};  // never null

  static RivuPlanMutation fromMap(const Value& map);
  static RivuPlanMutation fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

// Changes to a project's plan that an agent proposed and the user approves or rejects.
struct RivuPlanProposal {
  const std::string id{};
  const std::string conversationId{};
  const std::string summary{};
  const std::vector<RivuPlanMutation> mutations{};
  const RivuPlanProposalStatus status = RivuPlanProposalStatus::proposed;
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};
  const std::vector<std::string> appliedMutationIds{};
  const std::optional<std::int64_t> conversationGeneration{};
  const std::optional<RivuPlanProposalApprovalMode> approvalMode{};
  // As stored; `canonicalActionId()` and `identityAliases()` are the derived identities.
  const std::optional<std::string> storedCanonicalActionId{};
  const std::optional<std::vector<std::string>> canonicalTicketIds{};
  const std::optional<std::vector<std::string>> storedIdentityAliases{};
  const std::optional<std::string> outcomeMessageId{};

  // Fails without a text "id" and "conversationId", or on a status that names no value.
  static RivuPlanProposal fromMap(const Value& map);
  static RivuPlanProposal fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  // Every identity of the proposal, in order, without duplicates.
  std::vector<std::string> identityAliases() const;
  std::string canonicalActionId() const;

  struct Changes {
    std::optional<std::string> id{};
    std::optional<std::vector<RivuPlanMutation>> mutations{};
    std::optional<RivuPlanProposalStatus> status{};
    std::optional<RivuPlanProposalApprovalMode> approvalMode{};
    std::optional<std::string> canonicalActionId{};
    std::optional<std::vector<std::string>> canonicalTicketIds{};
    std::optional<std::vector<std::string>> identityAliases{};
  };
  // A copy without `canonicalTicketIds` holds the current list (empty when absent); one without
  // `identityAliases` holds the current derived aliases.
  RivuPlanProposal copyWith(Changes changes) const;
};

}  // namespace trevix
