/*
 * Saves and restores provider thread bindings as JSON files named by a hash. A write fixes its
 * path and text at the call and queues only the file work; a read waits for the queue, then
 * accepts the file only if it names the same install and scope. Failures on either side end in the
 * log, so callers see a finished write or an empty result.
 */
#include "agents/host/conversation/foundation_conversation_thread_store_impl.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/value.h"

#include <exception>
#include <utility>

namespace trevix {

FoundationConversationThreadStoreImpl::FoundationConversationThreadStoreImpl(
    std::filesystem::path cacheRoot, DebugLog& log)
    : m_cacheRoot(std::move(cacheRoot)), m_log(log) {}

std::filesystem::path FoundationConversationThreadStoreImpl::file(std::string_view installId,
                                                                  std::string_view scope) const {
  // The hash gives a plain file name whatever the ids contain. "a/b" with "c" and "a" with "b/c"
  // both join to "a/b/c" and share a file, which is why read compares the stored fields too.
  std::string key(installId);
  key += '/';
  key += scope;
  return m_cacheRoot / kFolderName / (sha256Hex(key) + ".json");
}

std::string FoundationConversationThreadStoreImpl::encode(
    const FoundationConversationThreadBinding& binding, std::string_view installId,
    std::string_view scope) {
  Value object = Value::object();
  object["installId"] = std::string(installId);
  object["scope"] = std::string(scope);
  const Value fields = binding.toMap();
  for (const auto& [key, value] : fields.items()) object[key] = value;
  return toJson(object);
}

Future<void> FoundationConversationThreadStoreImpl::write(
    FoundationConversationThreadBinding binding, std::string installId, std::string scope) {
  std::filesystem::path target = file(installId, scope);
  std::string content = encode(binding, installId, scope);
  // The queued step captures the log pointer and not the store, so it can still run after the
  // store is gone.
  DebugLog* log = &m_log;
  return m_writes.enqueue(
      [target = std::move(target), content = std::move(content), log]() -> QCoro::Task<void> {
        try {
          std::filesystem::create_directories(target.parent_path());
          writeFileAtomically(target, content, ".writing");
        } catch (...) {
          log->couldNot("save a provider checkpoint", std::current_exception());
        }
        co_return;
      });
}

QCoro::Task<std::optional<FoundationConversationThreadBinding>>
FoundationConversationThreadStoreImpl::read(std::string installId, std::string scope) {
  // Path and log are taken before the wait, so nothing after it touches the store.
  const std::filesystem::path target = file(installId, scope);
  DebugLog& log = m_log;
  const Future<void> writes = m_writes.whenIdle();
  co_await writes;
  try {
    if (entryKind(target) == EntryKind::Missing) co_return std::nullopt;
    const Value decoded = parseJson(readRegularFile(target));
    if (!decoded.is_object()) co_return std::nullopt;
    const auto scopeEntry = decoded.find("scope");
    const auto installEntry = decoded.find("installId");
    if (scopeEntry == decoded.end() || installEntry == decoded.end() ||
        *scopeEntry != Value(scope) || *installEntry != Value(installId)) {
      co_return std::nullopt;
    }
    co_return FoundationConversationThreadBinding::fromMap(decoded);
  } catch (...) {
    log.couldNot("restore a provider checkpoint", std::current_exception());
  }
  co_return std::nullopt;
}

}  // namespace trevix
