#pragma once

// The assistant messages of one ticket run across its turns and checkpoints: every message id
// keeps the sequence it was first given, so a later turn that reports it again with its own local
// numbering does not move it, and progress milestones are saved as durable commentary.
//
// Lifetime: held by the run's executor on its event loop; a record() in flight keeps only the
// history alive, and the debug log must outlive it.

#include "models/rivu_assistant_message.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class DebugLog;
class FoundationAssistantHistory;

class FoundationTicketProgress {
 public:
  using Publish = std::function<QCoro::Task<void>(std::vector<RivuAssistantMessage>)>;

  // `initial` (the hand-off messages of earlier checkpoints, then the current turn's) only seeds
  // the sequences and the milestones; its other messages are not kept.
  FoundationTicketProgress(const std::vector<RivuAssistantMessage>& initial, Publish publish,
                           std::string runId, DebugLog& log);

  // The messages, each with the sequence of its id (a new id takes the next free one).
  std::vector<RivuAssistantMessage> normalize(const std::vector<RivuAssistantMessage>& messages);
  // The milestones and the normalized messages, by sequence.
  std::vector<RivuAssistantMessage> combine(const std::vector<RivuAssistantMessage>& messages);
  // Records the milestone `key` (its first text stays) and saves every milestone; a failed save
  // is logged and retried with the next milestone.
  QCoro::Task<void> record(std::string key, std::string text);

  // "ticket-progress-<run id>-<key>".
  std::string milestoneId(std::string_view key) const;

 private:
  std::int64_t sequenceOf(const std::string& id);

  std::string m_runId;
  DebugLog& m_log;
  std::shared_ptr<FoundationAssistantHistory> m_history;
  std::map<std::string, std::int64_t> m_sequences;
  std::map<std::string, RivuAssistantMessage> m_milestones;
  std::int64_t m_nextSequence = 0;
};

}  // namespace trevix
