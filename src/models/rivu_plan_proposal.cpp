/*
 * Converts plan proposals and their mutations to and from maps, and works out the identities under
 * which a proposal is known. canonicalActionId picks one identity and identityAliases collects
 * them all from the id, the stored action id and the stored aliases. toMap writes these derived
 * values rather than the stored ones, and copyWith carries the aliases along, so a proposal can
 * still be recognised after its id changes.
 */
#include "models/rivu_plan_proposal.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <algorithm>

namespace trevix {

namespace {

// Stored aliases with this prefix are left out by identityAliases, and so disappear from the map
// at the next toMap.
constexpr std::string_view kGenerationAliasPrefix = "planner-request-generation-alias-";

}  // namespace

RivuPlanMutation RivuPlanMutation::fromMap(const Value& map) {
  return fromMap(map, ValuePath("planMutation"));
}

RivuPlanMutation RivuPlanMutation::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuPlanMutation{
      .id = r.text("id"),
      .kind = r.enumByName("kind", RivuPlanMutationKind::unsupported),
      .data = r.freeMap("data"),
  };
}

Value RivuPlanMutation::toMap() const {
  FieldWriter w(3);
  // A mutation without an id gets no "id" key at all, rather than an empty one.
  if (!id.empty()) w.text("id", id);
  return w.enumName("kind", kind).map("data", data).take();
}

RivuPlanProposal RivuPlanProposal::fromMap(const Value& map) {
  return fromMap(map, ValuePath("planProposal"));
}

RivuPlanProposal RivuPlanProposal::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Checks the type before reading, so a missing, null or numeric value fails here instead of
  // being left to the tolerance of text(). The content is not checked: an empty string passes.
  const auto required = [&r](std::string_view key) {
    if (!r.value(key).is_string()) r.fail("text", key);
    return r.text(key);
  };
  return RivuPlanProposal{
      .id = required("id"),
      .conversationId = required("conversationId"),
      .summary = r.text("summary"),
      .mutations = r.recordList<RivuPlanMutation>("mutations"),
      .status = r.strictEnum("status", RivuPlanProposalStatus::proposed),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
      .appliedMutationIds = r.textList("appliedMutationIds"),
      .conversationGeneration = r.optionalInteger("conversationGeneration"),
      .approvalMode = r.optionalEnum<RivuPlanProposalApprovalMode>("approvalMode"),
      .storedCanonicalActionId = r.optionalText("canonicalActionId"),
      .canonicalTicketIds = r.optionalTextList("canonicalTicketIds"),
      .storedIdentityAliases = r.optionalTextList("identityAliases"),
      .outcomeMessageId = r.optionalText("outcomeMessageId"),
  };
}

Value RivuPlanProposal::toMap() const {
  return FieldWriter(14)
      .text("id", id)
      .text("conversationId", conversationId)
      .text("summary", summary)
      .recordList("mutations", mutations)
      .enumName("status", status)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .textList("appliedMutationIds", appliedMutationIds)
      .optionalInteger("conversationGeneration", conversationGeneration)
      .optionalEnumName("approvalMode", approvalMode)
      .text("canonicalActionId", canonicalActionId())
      .textList("canonicalTicketIds", canonicalTicketIds.value_or(std::vector<std::string>{}))
      .textList("identityAliases", identityAliases())
      .optionalText("outcomeMessageId", outcomeMessageId)
      .take();
}

// The order is the id, the stored action id, then the stored aliases, each trimmed and kept once.
// With id " p1 ", action id "p1" and aliases "p2", "planner-request-generation-alias-3" and "p2",
// the result is "p1", "p2".
std::vector<std::string> RivuPlanProposal::identityAliases() const {
  std::vector<std::string> aliases;
  const auto add = [&aliases](const std::string& alias) {
    if (alias.empty()) return;
    if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) {
      aliases.push_back(alias);
    }
  };
  add(text::trim(id));
  if (storedCanonicalActionId) add(text::trim(*storedCanonicalActionId));
  if (storedIdentityAliases) {
    for (const std::string& stored : *storedIdentityAliases) {
      const std::string alias = text::trim(stored);
      // The filter applies to the stored list only; the id and the stored action id are added
      // whatever their prefix.
      if (!alias.starts_with(kGenerationAliasPrefix)) add(alias);
    }
  }
  return aliases;
}

// Tries the stored action id, then the proposal's own id, and only then the aliases. The result is
// empty when none of them gives a name.
std::string RivuPlanProposal::canonicalActionId() const {
  if (storedCanonicalActionId) {
    std::string stored = text::trim(*storedCanonicalActionId);
    if (!stored.empty()) return stored;
  }
  std::string trimmedId = text::trim(id);
  if (!trimmedId.empty()) return trimmedId;
  // Taking the smallest makes the choice independent of the order of the list:
  // "planner-b-proposal" and "planner-a-proposal" give "planner-a-proposal" either way round.
  std::optional<std::string> smallest;
  // Calling identityAliases is free of recursion because it uses the stored action id and not this
  // method. The id and the action id are blank at this point, so only stored aliases can turn up.
  for (const std::string& alias : identityAliases()) {
    if (!alias.starts_with("planner-") || !alias.ends_with("-proposal")) continue;
    if (!smallest || text::compareUtf16(alias, *smallest) < 0) smallest = alias;
  }
  return smallest.value_or(std::string());
}

// An absent change keeps the current value, so approvalMode and the stored action id can be
// replaced but not cleared this way.
RivuPlanProposal RivuPlanProposal::copyWith(Changes c) const {
  RivuPlanProposal copy = *this;
  if (c.id) copy.id = std::move(*c.id);
  if (c.mutations) copy.mutations = std::move(*c.mutations);
  if (c.status) copy.status = *c.status;
  if (c.approvalMode) copy.approvalMode = c.approvalMode;
  if (c.canonicalActionId) copy.storedCanonicalActionId = std::move(c.canonicalActionId);
  // An absent ticket list becomes an empty one in the copy, as it does in toMap.
  copy.canonicalTicketIds = c.canonicalTicketIds
                                ? std::move(c.canonicalTicketIds)
                                : canonicalTicketIds.value_or(std::vector<std::string>{});
  // The aliases are taken from this proposal and not from the copy, whose id may already be new.
  // Changing the id from "p1" to "p2" thus keeps "p1" as a stored alias, unless the caller passes
  // a list of its own.
  copy.storedIdentityAliases = c.identityAliases ? std::move(c.identityAliases) : identityAliases();
  return copy;
}

}  // namespace trevix
