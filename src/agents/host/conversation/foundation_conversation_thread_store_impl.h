#pragma once

// Keeps each conversation's provider thread binding across launches: one JSON file per install
// and scope under "<cache root>/conversation-threads", replaced atomically. All writes of the
// engine run one after another on the store's write chain, and a read first waits for every
// write appended before it, so a read never sees an older binding than the last write.
//
// Lifetime: one per engine (the write chain the store's callers share), held by std::shared_ptr
// by the engine's host services. Accepted writes finish even when the store goes first; the
// debug log must outlive them. Runs on the engine's event loop; the file work of one write is
// small and done inline.

#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "base/async/future.h"
#include "base/async/serial_queue.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class DebugLog;

class FoundationConversationThreadStoreImpl {
 public:
  static constexpr std::string_view kFolderName = "conversation-threads";

  // `cacheRoot` is the conversation cache root (the attachment store's cacheRoot()).
  FoundationConversationThreadStoreImpl(std::filesystem::path cacheRoot, DebugLog& log);

  // "<cache root>/conversation-threads/<sha256 of installId/scope>.json".
  std::filesystem::path file(std::string_view installId, std::string_view scope) const;
  // Appended to the write chain; never fails (a failure is logged).
  Future<void> write(FoundationConversationThreadBinding binding, std::string installId,
                     std::string scope);
  // The stored binding of exactly this install and scope, or none; never fails.
  QCoro::Task<std::optional<FoundationConversationThreadBinding>> read(std::string installId,
                                                                      std::string scope);

  // The file's exact text: installId, scope, then the binding's keys; no trailing newline.
  static std::string encode(const FoundationConversationThreadBinding& binding,
                            std::string_view installId, std::string_view scope);

 private:
  std::filesystem::path m_cacheRoot;
  DebugLog& m_log;
  SerialQueue m_writes;
};

}  // namespace trevix
