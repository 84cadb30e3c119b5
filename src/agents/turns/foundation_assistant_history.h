#pragma once

// Saves a turn's completed assistant messages as durable history while the turn runs: each
// version once, in batches of at most 10 messages and 450,000 bytes of encoded messages (a
// single larger message goes alone), with one drain in flight. A failed batch stays pending and
// goes first on the next accept() or flush().
//
// Lifetime: held by std::shared_ptr (create()) by the merged turn or run that feeds it, on their
// event loop. A drain keeps the history alive until it ends; the debug log must outlive it.

#include "base/async/future.h"
#include "models/rivu_assistant_message.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DebugLog;

class FoundationAssistantHistory
    : public std::enable_shared_from_this<FoundationAssistantHistory> {
 public:
  static constexpr std::size_t kMaximumBatchMessages = 10;
  static constexpr std::size_t kMaximumBatchBytes = 450'000;

  using Publish = std::function<QCoro::Task<void>(std::vector<RivuAssistantMessage>)>;

  static std::shared_ptr<FoundationAssistantHistory> create(Publish publish, DebugLog& log);

  // Keeps the completed, non-blank messages whose phase or text changed since their last save,
  // then flushes; a failed flush is logged and otherwise ignored.
  void accept(const std::vector<RivuAssistantMessage>& messages);
  // The running drain's completion (a new drain when none runs).
  Future<void> flush();

  std::size_t pendingCount() const { return m_pending.size(); }

  // The byte length of the message's encoded batch entry.
  static std::size_t encodedSize(const RivuAssistantMessage& message);

 private:
  FoundationAssistantHistory(Publish publish, DebugLog& log);
  static QCoro::Task<void> drain(std::shared_ptr<FoundationAssistantHistory> self);
  std::vector<RivuAssistantMessage> nextBatch() const;

  Publish m_publish;
  DebugLog& m_log;
  std::vector<RivuAssistantMessage> m_pending;  // insertion order, one entry per id
  std::map<std::string, std::string> m_published;  // id -> "<phase>:<text>"
  std::optional<Future<void>> m_drain;
};

}  // namespace trevix
