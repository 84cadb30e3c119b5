/*
 * Decodes a conversation from its stored map, fills in the identity and scope values the map
 * leaves empty, and writes it back. The id is settled first, because the scope, project id and
 * scope id can all be derived from its prefix. Threads waiting to be archived and threads waiting
 * to be retired are stored as two separate lists and merged on demand, each view covering the
 * threads of the other. toMap writes the merged views, so encoding a decoded conversation can
 * lengthen both lists.
 */
#include "models/rivu_conversation.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/record_format_error.h"

#include <algorithm>

namespace trevix {
namespace {

// These prefixes tell the scope of an id, and cutting one off leaves the id of its subject:
// "project-p1" gives "p1" and "sketch-s1" gives "s1".
constexpr std::string_view kProjectPrefix = "project-";
constexpr std::string_view kSketchPrefix = "sketch-";

// Drops blank ids and exact repeats, keeping the first of each in order. The texts are not
// trimmed, so "a" and " a" both stay here until pendingCodexArchiveThreadIds merges them.
std::vector<std::string> storedArchiveIds(const FieldReader& r) {
  std::vector<std::string> ids;
  for (auto& id : r.textList("pendingCodexArchiveThreadIds")) {
    if (text::isBlank(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

// Drops retirements that name no thread but keeps repeats, which pendingCodexThreadRetirements
// filters out.
std::vector<RivuCodexThreadRetirement> storedRetirements(const FieldReader& r) {
  std::vector<RivuCodexThreadRetirement> retirements;
  for (auto& retirement :
       r.recordList<RivuCodexThreadRetirement>("pendingCodexThreadRetirements")) {
    if (!text::isBlank(retirement.threadId)) retirements.push_back(std::move(retirement));
  }
  return retirements;
}

}  // namespace

RivuCodexThreadRetirement RivuCodexThreadRetirement::fromMap(const Value& map,
                                                             const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuCodexThreadRetirement{
      .threadId = r.text("threadId"),
      .originalClearCutoffAtIso8601 = r.time("originalClearCutoffAtIso8601"),
      .originalClearGeneration = r.optionalInteger("originalClearGeneration"),
  };
}

Value RivuCodexThreadRetirement::toMap() const {
  return FieldWriter(3)
      .text("threadId", threadId)
      .text("originalClearCutoffAtIso8601", originalClearCutoffAtIso8601)
      .optionalInteger("originalClearGeneration", originalClearGeneration)
      .take();
}

RivuConversation RivuConversation::fromMap(const Value& map,
                                           const std::optional<std::string>& documentId,
                                           const ValuePath& path) {
  const FieldReader r(map, path);
  // A document id that is not blank wins, and the map's own "id" is then not read. With no
  // document id or a blank one, the map has to supply it.
  std::string id = documentId ? text::trim(*documentId) : std::string();
  if (id.empty()) id = text::trim(r.text("id"));
  // Checked before anything is derived, so a decoded conversation has a trimmed id that is not
  // empty.
  if (id.empty()) throw RecordFormatError("Conversation identity is missing.");

  // A stated scope wins over the prefix. Without one, "sketch-s1" gives `sketch`, and an id with
  // any other beginning gives `project`.
  const RivuConversationScope scope = r.optionalEnum<RivuConversationScope>("scope").value_or(
      id.starts_with(kSketchPrefix) ? RivuConversationScope::sketch
                                    : RivuConversationScope::project);
  std::string projectId = text::trim(r.text("projectId"));
  // Only a conversation of project scope takes its project id from its own id; a sketch without
  // one keeps it empty. The prefix test also guarantees that the cut starts within the id.
  if (projectId.empty() && scope == RivuConversationScope::project &&
      id.starts_with(kProjectPrefix)) {
    projectId = id.substr(kProjectPrefix.size());
  }
  // Comes after the project id because it can fall back to it, including one just derived:
  // "project-p1" with neither field set ends with "p1" in both. This text is not trimmed, so a
  // scope id of spaces counts as given.
  std::string scopeId = r.text("scopeId");
  if (scopeId.empty()) {
    scopeId = scope == RivuConversationScope::sketch && id.starts_with(kSketchPrefix)
                  ? id.substr(kSketchPrefix.size())
                  : projectId;
  }
  // Read ahead because it is used twice: as a member, and as the default for the activity, which
  // is `thinking` when true and `idle` when false. A stated activity wins over it.
  const bool isResponding = r.flag("isResponding");

  // The id, project id and scope id are moved into the record here, so whatever is derived from
  // them must be computed above.
  return RivuConversation{
      .id = std::move(id),
      .projectId = std::move(projectId),
      .scope = scope,
      .scopeId = std::move(scopeId),
      .role = r.strictEnum("role", RivuAgentRole::planner),
      .codexThreadId = r.optionalText("codexThreadId"),
      .title = r.text("title", "Planner"),
      .latestMessageBody = r.optionalText("latestMessageBody"),
      .latestMessageAtIso8601 = r.optionalTime("latestMessageAtIso8601"),
      .lastCodexItemId = r.optionalText("lastCodexItemId"),
      .syncGeneration = r.integer("syncGeneration"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
      .conversationGeneration = r.integer("conversationGeneration"),
      .latestMessageGeneration = r.optionalInteger("latestMessageGeneration"),
      .commandCutoffGeneration = r.optionalInteger("commandCutoffGeneration"),
      .clearedConversationGeneration = r.optionalInteger("clearedConversationGeneration"),
      .codexThreadCommandGeneration = r.optionalInteger("codexThreadCommandGeneration"),
      .model = r.optionalText("model"),
      .reasoningEffort = r.optionalText("reasoningEffort"),
      .serviceTier = r.optionalText("serviceTier"),
      .codexHistoryCursor = r.optionalText("codexHistoryCursor"),
      .historyExhausted = r.flag("historyExhausted"),
      .isResponding = isResponding,
      .activity = r.optionalEnum<RivuConversationActivity>("activity")
                      .value_or(isResponding ? RivuConversationActivity::thinking
                                             : RivuConversationActivity::idle),
      .activeTurnId = r.optionalText("activeTurnId"),
      .executionControl = r.nested<RivuConversationControl>("executionControl"),
      .transportVersion = r.integer("transportVersion", 1),
      .commandCutoffAtIso8601 = r.optionalTime("commandCutoffAtIso8601"),
      .clearedAtIso8601 = r.optionalTime("clearedAtIso8601"),
      .contextSummary = r.optionalText("contextSummary"),
      .contextSummaryUpdatedAtIso8601 = r.optionalTime("contextSummaryUpdatedAtIso8601"),
      .messagesSinceContextSummary = r.number("messagesSinceContextSummary"),
      .codexThreadAttachedAtIso8601 = r.optionalTime("codexThreadAttachedAtIso8601"),
      .agentBackend = r.optionalText("agentBackend"),
      .agentBackendPreference = r.optionalText("agentBackendPreference"),
      .cancelledCodexThreadId = r.optionalText("cancelledCodexThreadId"),
      .cancelledCodexTurnId = r.optionalText("cancelledCodexTurnId"),
      .storedPendingCodexArchiveThreadIds = storedArchiveIds(r),
      .storedPendingCodexThreadRetirements = storedRetirements(r),
  };
}

// The last two entries call the merging methods instead of writing the stored lists, so a thread
// known only from a retirement is also written as an archive id, and the other way round. The 39
// equals the number of fields chained below; keep the two in step when adding one.
Value RivuConversation::toMap() const {
  return FieldWriter(39)
      .text("id", id)
      .text("projectId", projectId)
      .enumName("scope", scope)
      .text("scopeId", scopeId)
      .enumName("role", role)
      .optionalText("codexThreadId", codexThreadId)
      .text("title", title)
      .optionalText("latestMessageBody", latestMessageBody)
      .optionalText("latestMessageAtIso8601", latestMessageAtIso8601)
      .optionalText("lastCodexItemId", lastCodexItemId)
      .integer("syncGeneration", syncGeneration)
      .text("updatedAtIso8601", updatedAtIso8601)
      .integer("conversationGeneration", conversationGeneration)
      .optionalInteger("latestMessageGeneration", latestMessageGeneration)
      .optionalInteger("commandCutoffGeneration", commandCutoffGeneration)
      .optionalInteger("clearedConversationGeneration", clearedConversationGeneration)
      .optionalInteger("codexThreadCommandGeneration", codexThreadCommandGeneration)
      .optionalText("model", model)
      .optionalText("reasoningEffort", reasoningEffort)
      .optionalText("serviceTier", serviceTier)
      .optionalText("codexHistoryCursor", codexHistoryCursor)
      .flag("historyExhausted", historyExhausted)
      .flag("isResponding", isResponding)
      .enumName("activity", activity)
      .optionalText("activeTurnId", activeTurnId)
      .nested("executionControl", executionControl)
      .integer("transportVersion", transportVersion)
      .optionalText("commandCutoffAtIso8601", commandCutoffAtIso8601)
      .optionalText("clearedAtIso8601", clearedAtIso8601)
      .optionalText("contextSummary", contextSummary)
      .optionalText("contextSummaryUpdatedAtIso8601", contextSummaryUpdatedAtIso8601)
      .integer("messagesSinceContextSummary", messagesSinceContextSummary)
      .optionalText("codexThreadAttachedAtIso8601", codexThreadAttachedAtIso8601)
      .optionalText("agentBackend", agentBackend)
      .optionalText("agentBackendPreference", agentBackendPreference)
      .optionalText("cancelledCodexThreadId", cancelledCodexThreadId)
      .optionalText("cancelledCodexTurnId", cancelledCodexTurnId)
      .textList("pendingCodexArchiveThreadIds", pendingCodexArchiveThreadIds())
      .recordList("pendingCodexThreadRetirements", pendingCodexThreadRetirements())
      .take();
}

// An absent or blank backend means "codex". Other names are not checked, only trimmed and lowered,
// so " Codex " gives "codex" and an unknown name passes through.
std::string RivuConversation::resolvedAgentBackend() const {
  std::string backend = text::toLower(text::trim(agentBackend.value_or("")));
  return backend.empty() ? "codex" : backend;
}

// Merges both stored lists into one of trimmed, distinct ids, archive ids first. Archive ids "a"
// and " a " with a retirement of "b" give "a", "b".
std::vector<std::string> RivuConversation::pendingCodexArchiveThreadIds() const {
  std::vector<std::string> ids;
  // Trims before comparing, so ids that differ only in outer whitespace count as one thread.
  const auto add = [&ids](const std::string& raw) {
    std::string id = text::trim(raw);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(std::move(id));
    }
  };
  for (const auto& id : storedPendingCodexArchiveThreadIds) add(id);
  for (const auto& retirement : storedPendingCodexThreadRetirements) add(retirement.threadId);
  return ids;
}

// Gives one retirement for each pending thread. Stored retirements come first because they carry
// their own cutoff; the archive ids that remain get one made from the conversation's last clear. A
// retirement of "b" and an archive id "a" give "b", then "a".
std::vector<RivuCodexThreadRetirement> RivuConversation::pendingCodexThreadRetirements() const {
  std::vector<std::string> keys;
  std::vector<RivuCodexThreadRetirement> retirements;
  for (const auto& retirement : storedPendingCodexThreadRetirements) {
    std::string key = text::trim(retirement.threadId);
    // The first retirement of a thread wins, and later ones are dropped even if their cutoff
    // differs.
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    // The trimmed key serves only for comparison; the retirement is copied with its thread id as
    // stored, outer whitespace included.
    retirements.push_back(retirement);
  }
  // This list repeats the threads of the stored retirements, so the key test is what keeps them
  // from being added a second time with the conversation's cutoff.
  for (auto& id : pendingCodexArchiveThreadIds()) {
    if (std::find(keys.begin(), keys.end(), id) != keys.end()) continue;
    // The conversation's own clear time and generation stand in for the missing ones. If it has no
    // clear time, the cutoff is empty text and not absent.
    retirements.push_back(RivuCodexThreadRetirement{
        .threadId = id,
        .originalClearCutoffAtIso8601 = clearedAtIso8601.value_or(""),
        .originalClearGeneration = clearedConversationGeneration,
    });
    // The id may be moved only now, after it was copied into the retirement above.
    keys.push_back(std::move(id));
  }
  return retirements;
}

}  // namespace trevix
