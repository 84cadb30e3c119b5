/*
 * Keeps one stable order for assistant messages that arrive in batches with a numbering of their
 * own. The constructor seeds a map from message id to sequence, and a counter that stays above the
 * sequences seen. normalize(), combine() and record() all number through sequenceOf(), so an id
 * met in one of them has the same place in the others. Milestones sit in a second map, which
 * combine() merges into its result and record() hands to the history for saving.
 */
#include "agents/runs/foundation_ticket_progress.h"

#include "agents/turns/foundation_assistant_history.h"
#include "base/log.h"

#include <algorithm>
#include <utility>

namespace trevix {

FoundationTicketProgress::FoundationTicketProgress(const std::vector<RivuAssistantMessage>& initial,
                                                   Publish publish, std::string runId,
                                                   DebugLog& log)
    : m_runId(std::move(runId)),
      m_log(log),
      m_history(FoundationAssistantHistory::create(std::move(publish), log)) {
  // An empty key leaves the bare prefix. For run r1 that is "ticket-progress-r1-", so a message of
  // run r2 gets its sequence kept but is not taken as a milestone here.
  const std::string milestonePrefix = milestoneId("");
  for (const RivuAssistantMessage& message : initial) {
    m_sequences[message.id] = message.sequence;
    if (message.id.starts_with(milestonePrefix)) {
      RivuAssistantMessage milestone = message;
      milestone.completed = true;
      m_milestones[message.id] = std::move(milestone);
    }
    // Initial sequences 0 and 4 leave the counter at 5, above both, whatever order they come in.
    m_nextSequence = std::max(m_nextSequence, message.sequence + 1);
  }
}

std::string FoundationTicketProgress::milestoneId(std::string_view key) const {
  return "ticket-progress-" + m_runId + "-" + std::string(key);
}

std::int64_t FoundationTicketProgress::sequenceOf(const std::string& id) {
  // The counter is used only for an unknown id: at 5, a new id gets 5 and the counter moves to 6,
  // and the same id asked for again still gets 5.
  const auto [entry, added] = m_sequences.try_emplace(id, m_nextSequence);
  if (added) ++m_nextSequence;
  return entry->second;
}

std::vector<RivuAssistantMessage> FoundationTicketProgress::normalize(
    const std::vector<RivuAssistantMessage>& messages) {
  std::vector<RivuAssistantMessage> normalized;
  normalized.reserve(messages.size());
  for (const RivuAssistantMessage& message : messages) {
    RivuAssistantMessage copy = message;
    copy.sequence = sequenceOf(message.id);
    normalized.push_back(std::move(copy));
  }
  return normalized;
}

std::vector<RivuAssistantMessage> FoundationTicketProgress::combine(
    const std::vector<RivuAssistantMessage>& messages) {
  std::vector<RivuAssistantMessage> combined;
  combined.reserve(m_milestones.size() + messages.size());
  for (const auto& [id, milestone] : m_milestones) combined.push_back(milestone);
  for (RivuAssistantMessage& message : normalize(messages)) combined.push_back(std::move(message));
  // Stable, so on equal sequences a milestone stays ahead of a turn's message, having been pushed
  // first.
  std::stable_sort(combined.begin(), combined.end(),
                   [](const RivuAssistantMessage& left, const RivuAssistantMessage& right) {
                     return left.sequence < right.sequence;
                   });
  return combined;
}

QCoro::Task<void> FoundationTicketProgress::record(std::string key, std::string text) {
  const std::string id = milestoneId(key);
  if (!m_milestones.contains(id)) {
    m_milestones[id] = RivuAssistantMessage{.id = id,
                                            .sequence = sequenceOf(id),
                                            .text = std::move(text),
                                            .phase = "commentary",
                                            .completed = true};
  }
  // The map yields the milestones by id, not by time; their order in the conversation is carried
  // by the sequence field.
  std::vector<RivuAssistantMessage> milestones;
  milestones.reserve(m_milestones.size());
  for (const auto& [milestoneKey, milestone] : m_milestones) milestones.push_back(milestone);
  // Nothing of this object is touched after the wait: the history and the log outlive it.
  const std::shared_ptr<FoundationAssistantHistory> history = m_history;
  DebugLog& log = m_log;
  history->accept(milestones);
  try {
    co_await history->flush();
  } catch (...) {
    // The exception ends here, so a failed flush does not fail whoever awaits record().
    log.failure("Trevix Rivu ticket milestone awaits history recovery", std::current_exception());
  }
}

}  // namespace trevix
