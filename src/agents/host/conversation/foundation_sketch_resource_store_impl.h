#pragma once

// Receipts of what a sketch's design conversation left on this machine (the cached attachments
// of its messages, the provider threads it talked in), under "<cache root>/sketch-resources/
// <organization>/<project>/<sketch>", and the recovery pass that retires everything of deleted
// sketches (and, with legacy attachments, the cached folders of deleted sketch messages).
//
// A failing receipt does not end a pass: the pass goes on with the others and reports the first
// failure at its end, so one receipt that cannot be retired (a thread of a provider this machine
// no longer has) never holds back the rest. What failed stays for a later pass.
//
// Lifetime: one per conversation scheduler; every operation of the engine runs on the engine's one
// receipt chain (given at construction), so a pass never sees a half-written receipt of this
// engine. Accepted operations finish even when the store goes; the hooks a pass is given must
// stay valid until it ends. Runs on the engine's event loop; the file work is small and inline.

#include "base/async/future.h"
#include "base/async/serial_queue.h"
#include "base/value_fwd.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class FoundationSketchResourceStoreImpl {
 public:
  static constexpr std::string_view kFolderName = "sketch-resources";

  struct Recovery {
    std::function<QCoro::Task<void>(std::string provider, std::string threadId)> retireThread;
    bool includeLegacyAttachments = false;
    std::function<QCoro::Task<bool>(std::string organizationId, std::string projectId,
                                    std::string sketchId)>
        isSketchDeleted;
    std::function<QCoro::Task<bool>(std::string organizationId, std::string projectId,
                                    std::string messageId)>
        isMessageDeleted;
  };

  // `cacheRoot` is the conversation cache root; `chain` is the engine's one receipt chain.
  FoundationSketchResourceStoreImpl(std::filesystem::path cacheRoot,
                                    std::shared_ptr<SerialQueue> chain);

  std::filesystem::path root() const;

  // Throws FoundationAttachmentArgumentError ("resource identity", "messageId", "provider",
  // "threadId") for an identifier that is not safe.
  Future<void> remember(std::string organizationId, std::string projectId, std::string sketchId,
                        std::optional<std::string> messageId = std::nullopt,
                        std::optional<std::string> provider = std::nullopt,
                        std::optional<std::string> threadId = std::nullopt);
  // Fails with the first failure of the pass, after the pass went through everything else.
  Future<void> recover(Recovery recovery);

  // The map's compact JSON, written to "<path>.writing", flushed, then renamed to the path.
  static void writeReceipt(const std::filesystem::path& path, const Value& map);
  Future<void> serialize(std::function<QCoro::Task<void>()> operation);

 private:
  static QCoro::Task<void> recoverPass(std::filesystem::path cacheRoot, Recovery recovery);

  std::filesystem::path m_cacheRoot;
  std::shared_ptr<SerialQueue> m_chain;
};

}  // namespace trevix
