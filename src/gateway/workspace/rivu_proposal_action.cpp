/*
 * Turns one decision on a plan proposal into a journal map and back, and derives the key it is
 * filed under. toMap() and fromMap() use the same nine keys, so a field added to one must be added
 * to the other. Modes and statuses are decoded strictly, while failure text is left to
 * RivuFailures::fromCode(). Both key functions end in keyFor(), so an action and a bare identity
 * with the same four ids get the same key.
 */
#include "gateway/workspace/rivu_proposal_action.h"

#include "base/crypto.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "gateway/core/rivu_failures.h"

namespace trevix {

namespace {

// Null is absent; any other value must name a value of the enum exactly.
template <typename E>
std::optional<E> optionalStrictEnum(const FieldReader& r, const char* key,
                                    std::string_view expected) {
  const Value& value = r.value(key);
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    if (const std::optional<E> named = enumFromName<E>(value.get_ref<const std::string&>())) {
      return named;
    }
  }
  // Reached by a value of another type and by text that names no value. An unreadable mode thus
  // stops the decode instead of reading as empty, which for approvalMode would mean a discard.
  r.fail(expected, key);
}

}  // namespace

RivuProposalAction RivuProposalAction::fromMap(const Value& map) {
  return fromMap(map, ValuePath("proposalAction"));
}

RivuProposalAction RivuProposalAction::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Proposal and failure are checked before the initializer because it converts them directly:
  // get_ref needs text there, and the nested decoder is handed a map.
  const Value& proposal = r.value("proposal");
  if (!proposal.is_object()) r.fail("a map", "proposal");
  const Value& failure = r.value("failure");
  if (!failure.is_null() && !failure.is_string()) r.fail("text", "failure");
  return RivuProposalAction{
      .accountId = r.requiredText("accountId"),
      .organizationId = r.requiredText("organizationId"),
      .projectId = r.requiredText("projectId"),
      .proposal = RivuPlanProposal::fromMap(proposal, r.pathOf("proposal")),
      .approvalMode = optionalStrictEnum<RivuPlanProposalApprovalMode>(r, "approvalMode",
                                                                       "an approval mode name"),
      .requestId = r.requiredText("requestId"),
      .failure = failure.is_null() ? std::nullopt
                                   : std::optional<RivuFailure>(RivuFailures::fromCode(
                                         failure.get_ref<const std::string&>())),
      .resolvedStatus =
          optionalStrictEnum<RivuPlanProposalStatus>(r, "resolvedStatus", "a proposal status name"),
      .resolvedMode = optionalStrictEnum<RivuPlanProposalApprovalMode>(r, "resolvedMode",
                                                                       "an approval mode name"),
  };
}

Value RivuProposalAction::toMap() const {
  return FieldWriter(9)
      .text("accountId", accountId)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .value("proposal", proposal.toMap())
      .optionalEnumName("approvalMode", approvalMode)
      .text("requestId", requestId)
      .optionalEnumName("failure", failure)
      .optionalEnumName("resolvedStatus", resolvedStatus)
      .optionalEnumName("resolvedMode", resolvedMode)
      .take();
}

// Mode and request id are left out, so accepting and discarding the same proposal share one key
// and cannot stand side by side in the outbox.
std::string RivuProposalAction::keyFor(const RivuProposalActionIdentity& identity) {
  std::string joined;
  joined.append(identity.accountId).append("/").append(identity.organizationId).append("/");
  joined.append(identity.projectId).append("/").append(identity.canonicalActionId);
  return sha256Hex(joined);
}

std::string RivuProposalAction::key() const {
  const std::string canonicalActionId = proposal.canonicalActionId();
  return keyFor({.accountId = accountId,
                 .organizationId = organizationId,
                 .projectId = projectId,
                 .canonicalActionId = canonicalActionId});
}

}  // namespace trevix
