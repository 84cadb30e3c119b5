/*
 * Holds one conversation as an immutable snapshot whose ordered feed is the source for its
 * messages and proposals. A change enters through copyWith, which edits a copy of the fields,
 * rebuilds the feed from new messages or proposals when asked, and hands the result to the
 * constructor, where the feed is put in order. messages() and planProposals() run the other way,
 * turning feed entries back into typed lists and keeping the result. Projects, jobs, tickets and
 * settings are not stored but fetched through the shared context, so two calls on one state can
 * give different answers.
 */
#include "chat/state/conversation_state.h"

#include "base/value.h"
#include "models/rivu_conversation_feed_cache.h"
#include "models/rivu_job_selection.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace trevix {

namespace {

// The key's prefix is the whole test, so a row stops being local once its sort key is replaced by
// one without it.
bool isLocalFeedRow(const RivuConversationFeedEntry& entry) {
  return entry.sortKey.starts_with(kPendingSortKeyPrefix);
}

// A local row goes above the first row that is activity, answers it, or is newer than it.
bool localRowGoesBefore(const RivuConversationFeedEntry& local,
                        const RivuConversationFeedEntry& ordered) {
  // The times are compared as text, which matches time order while the stamps share one format and
  // offset. A local row from 10:03 goes between rows from 10:00 and 10:05; on equal times it goes
  // after the ordered row, since the comparison is strict.
  return ordered.kind == "activity" || ordered.inReplyToMessageId == local.id ||
         ordered.createdAtIso8601 > local.createdAtIso8601;
}

// The proposal's own id when its presentation names one, else the entry's.
std::string proposalIdOfFeedEntry(const RivuConversationFeedEntry& entry) {
  if (entry.presentation && entry.presentation->is_object()) {
    const auto id = entry.presentation->find("id");
    if (id != entry.presentation->end() && id->is_string()) return id->get<std::string>();
  }
  return entry.id;
}

// The message's fields overwrite those of the entry, and keys that only the entry has survive,
// such as its place in the feed if the message map carries no sort key.
RivuConversationFeedEntry feedEntryOverlaidWithMessage(const RivuConversationFeedEntry& entry,
                                                       const RivuMessage& message) {
  Value map = entry.toMap();
  const Value messageMap = message.toMap();
  for (const auto& [key, value] : messageMap.items()) map[key] = value;
  // Written even when absent, so a null replaces the entry's earlier state instead of letting it
  // linger.
  map["dispatchState"] = message.dispatchState ? Value(*message.dispatchState) : Value();
  return RivuConversationFeedEntry::fromMap(map);
}

// The list is taken as complete: message rows whose id is not in it are dropped, while rows of
// other kinds are kept. The result is not in display order; the constructor sorts it.
std::vector<RivuConversationFeedEntry> feedRebuiltFromMessages(
    const std::vector<RivuConversationFeedEntry>& current,
    const std::vector<RivuMessage>& messages) {
  std::unordered_map<std::string, const RivuConversationFeedEntry*> byId;
  // The map points into `current`, which must stay unchanged until the feed is built. With a
  // repeated id, emplace keeps the first entry.
  for (const auto& entry : current) byId.emplace(entry.id, &entry);
  std::vector<RivuConversationFeedEntry> feed;
  for (const auto& entry : current) {
    if (entry.kind != "message") feed.push_back(entry);
  }
  for (const RivuMessage& message : messages) {
    const auto existing = byId.find(message.id);
    feed.push_back(existing != byId.end() ? feedEntryOverlaidWithMessage(*existing->second, message)
                                          : RivuConversationFeedEntry::fromRivuMessage(message));
  }
  return feed;
}

std::vector<RivuConversationFeedEntry> feedRebuiltWithProposals(
    const std::vector<RivuConversationFeedEntry>& current,
    const std::vector<RivuPlanProposal>& proposals) {
  std::unordered_map<std::string, const RivuConversationFeedEntry*> byProposalId;
  for (const auto& entry : current) {
    // Keyed by the proposal's id and not the row's, because the two can differ once a presentation
    // names its own id.
    if (entry.kind == "proposal") byProposalId.emplace(proposalIdOfFeedEntry(entry), &entry);
  }
  std::vector<RivuConversationFeedEntry> feed;
  for (const auto& entry : current) {
    if (entry.kind != "proposal") feed.push_back(entry);
  }
  // As with messages, proposal rows missing from the list disappear, and a known proposal is
  // rebuilt on top of its earlier row.
  for (const RivuPlanProposal& proposal : proposals) {
    const auto previous = byProposalId.find(proposal.id);
    feed.push_back(ConversationState::feedEntryForProposal(
        proposal, previous != byProposalId.end() ? previous->second : nullptr));
  }
  return feed;
}

}  // namespace

// Project "p1" gives "project-p1".
std::string projectConversationIdFor(const std::string& projectId) {
  return "project-" + projectId;
}

// Project "p1" and ticket "t7" give "ticket::p1::t7".
std::string ticketConversationIdFor(const std::string& projectId, const std::string& ticketId) {
  return "ticket::" + projectId + "::" + ticketId;
}

ConversationState::ConversationState(std::shared_ptr<ChatContext> context)
    : ConversationState(std::move(context), Fields{}) {}

ConversationState::ConversationState(std::shared_ptr<ChatContext> context, Fields fields)
    : m_context(std::move(context)), m_fields(std::move(fields)) {
  // Each new set of fields passes through here, so callers may hand over a feed in any order.
  m_fields.feedEntries = orderedFeedEntries(std::move(m_fields.feedEntries));
}

// An empty optional means "leave as is", which is why the fields that can be emptied have separate
// clear flags. A clear flag wins over a new value given in the same call.
ConversationState ConversationState::copyWith(Changes changes) const {
  Fields next = m_fields;
  if (changes.selectedConversationId) {
    next.selectedConversationId = std::move(*changes.selectedConversationId);
  }
  if (changes.feedEntries) {
    next.feedEntries = std::move(*changes.feedEntries);
  } else if (changes.messages || changes.planProposals) {
    // Both lists may come in one call: the proposals are then merged into the feed that the
    // messages have just rebuilt.
    if (changes.messages)
      next.feedEntries = feedRebuiltFromMessages(next.feedEntries, *changes.messages);
    if (changes.planProposals) {
      next.feedEntries = feedRebuiltWithProposals(next.feedEntries, *changes.planProposals);
    }
  }
  if (changes.clearSelectedConversation) {
    next.selectedConversation.reset();
  } else if (changes.selectedConversation) {
    next.selectedConversation = std::move(changes.selectedConversation);
  }
  if (changes.hasMoreMessages) next.hasMoreMessages = *changes.hasMoreMessages;
  if (changes.isLoadingOlderMessages) next.isLoadingOlderMessages = *changes.isLoadingOlderMessages;
  if (changes.isSynchronizing) next.isSynchronizing = *changes.isSynchronizing;
  if (changes.clearConversationLoadError) {
    next.conversationLoadError.reset();
  } else if (changes.conversationLoadError) {
    next.conversationLoadError = std::move(changes.conversationLoadError);
  }
  if (changes.clearPlanProposalActionError) {
    next.planProposalActionError.reset();
    next.planProposalActionErrorProposalId.reset();
  } else {
    // The error and its proposal id are set independently, so giving just one keeps the other from
    // the earlier state. Clearing always drops both.
    if (changes.planProposalActionError)
      next.planProposalActionError = changes.planProposalActionError;
    if (changes.planProposalActionErrorProposalId) {
      next.planProposalActionErrorProposalId = std::move(changes.planProposalActionErrorProposalId);
    }
  }
  if (changes.syncStatus) next.syncStatus = *changes.syncStatus;
  if (changes.activeJob) next.controlProjection = std::move(changes.activeJob);
  // The copy shares the context but starts with empty derived lists, so they are built again from
  // the new feed.
  return ConversationState(m_context, std::move(next));
}

// Ordered rows are sorted by key, then id, and local rows by creation time, then id; the ids make
// the order repeatable on ties. The local rows are then merged in one at a time.
std::vector<RivuConversationFeedEntry> ConversationState::orderedFeedEntries(
    std::vector<RivuConversationFeedEntry> entries) {
  std::vector<RivuConversationFeedEntry> ordered;
  std::vector<RivuConversationFeedEntry> local;
  for (auto& entry : RivuConversationFeedCache::uniqueEntries(entries)) {
    (isLocalFeedRow(entry) ? local : ordered).push_back(std::move(entry));
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::tie(a.sortKey, a.id) < std::tie(b.sortKey, b.id);
  });
  std::stable_sort(local.begin(), local.end(), [](const auto& a, const auto& b) {
    return std::tie(a.createdAtIso8601, a.id) < std::tie(b.createdAtIso8601, b.id);
  });
  for (auto& row : local) {
    // The search runs afresh for each row, because the insert invalidates iterators and earlier
    // local rows now count too. Local rows from 10:03 and 10:04 both land before an ordered 10:05
    // row, in that order. Without a match the row goes to the end.
    const auto before = std::find_if(ordered.begin(), ordered.end(), [&row](const auto& entry) {
      return localRowGoesBefore(row, entry);
    });
    ordered.insert(before, std::move(row));
  }
  return ordered;
}

RivuConversationFeedEntry ConversationState::feedEntryForProposal(
    const RivuPlanProposal& proposal, const RivuConversationFeedEntry* previous) {
  Value map = Value::object();
  map["kind"] = "proposal";
  // Set before the previous row is copied over it, so a key that the row already has wins and the
  // proposal keeps its place. A new proposal "p1" created at T gets "z-pending:T:p1".
  map["sortKey"] =
      std::string(kPendingSortKeyPrefix) + proposal.createdAtIso8601 + ":" + proposal.id;
  if (previous != nullptr) {
    const Value previousMap = previous->toMap();
    for (const auto& [key, value] : previousMap.items()) map[key] = value;
  }
  // The row keeps its own id across updates, even where it differs from the proposal's; the
  // proposal's data goes into the presentation below.
  map["id"] = previous != nullptr ? previous->id : proposal.id;
  map["author"] = "planner";
  map["body"] = proposal.summary;
  map["createdAtIso8601"] = proposal.createdAtIso8601;
  map["conversationGeneration"] =
      proposal.conversationGeneration ? Value(*proposal.conversationGeneration) : Value();
  map["presentation"] = proposal.toMap();
  return RivuConversationFeedEntry::fromMap(map);
}

// Deleted message rows are left out here but stay in the feed. The returned reference is valid as
// long as this state lives.
const std::vector<RivuMessage>& ConversationState::messages() const {
  if (!m_messages) {
    auto messages = std::make_shared<std::vector<RivuMessage>>();
    for (const auto& entry : m_fields.feedEntries) {
      if (entry.kind == "message" && !entry.deleted) {
        messages->push_back(entry.toRivuMessage(m_fields.selectedConversationId));
      }
    }
    m_messages = std::move(messages);
  }
  return *m_messages;
}

const std::vector<RivuPlanProposal>& ConversationState::planProposals() const {
  if (!m_planProposals) {
    auto proposals = std::make_shared<std::vector<RivuPlanProposal>>();
    for (const auto& entry : m_fields.feedEntries) {
      if (entry.kind != "proposal" || entry.deleted) continue;
      // A presentation that is missing or not an object starts as an empty map, so the proposal is
      // still listed, with at least its id and conversation id filled in.
      Value map = entry.presentation && entry.presentation->is_object() ? *entry.presentation
                                                                        : Value::object();
      map["id"] = proposalIdOfFeedEntry(entry);
      map["conversationId"] = m_fields.selectedConversationId;
      proposals->push_back(RivuPlanProposal::fromMap(map));
    }
    m_planProposals = std::move(proposals);
  }
  return *m_planProposals;
}

std::optional<RivuProject> ConversationState::project() const {
  for (RivuProject& project : m_context->projects().projects()) {
    if (project.id == m_fields.selectedProjectId) return std::move(project);
  }
  return std::nullopt;
}

std::vector<RivuProject> ConversationState::projects() const {
  return m_context->projects().projects();
}

std::vector<RivuJob> ConversationState::jobs() const {
  return m_context->tickets().jobsFor(m_fields.selectedProjectId);
}

// Checks each job's own project id on top of the lookup by project.
std::vector<RivuJob> ConversationState::selectedProjectJobs() const {
  std::vector<RivuJob> selected = jobs();
  std::erase_if(selected,
                [this](const RivuJob& job) { return job.projectId != m_fields.selectedProjectId; });
  return selected;
}

std::optional<RivuJob> ConversationState::selectedProjectActiveJob() const {
  // The stored projection takes precedence over the job list, but only for the selected project;
  // one left from another project is ignored.
  if (m_fields.controlProjection &&
      m_fields.controlProjection->projectId == m_fields.selectedProjectId) {
    return m_fields.controlProjection;
  }
  return RivuJobSelection::select(selectedProjectJobs());
}

std::vector<RivuTicket> ConversationState::tickets() const {
  return m_context->tickets().ticketsFor(m_fields.selectedProjectId);
}

bool ConversationState::hasActiveWork() const {
  return m_context->tickets().hasActiveWorkFor(m_fields.selectedProjectId);
}

std::vector<RivuSketch> ConversationState::sketches() const {
  return m_context->sketches().sketchesFor(m_fields.selectedProjectId);
}

std::vector<RivuModelOption> ConversationState::modelCatalog() const {
  return m_context->agents().modelCatalog();
}

RivuWorkspaceSettings ConversationState::settings() const {
  return m_context->agents().settings();
}

}  // namespace trevix
