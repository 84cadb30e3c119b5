/*
 * Races one document read against a timer and turns either outcome into a policy. The read and the
 * timer share a Completer, whose first result counts; resolve() waits on its future alone. A
 * non-empty object is parsed with the fallback at hand and marked "server", while a missing, empty
 * or non-object document, a failure or a time-out gives the fallback marked "builtIn".
 */
#include "platform/cache/cache_retention_policy_source.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/error.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

using DocumentResult = std::optional<Value>;

// The reader and the completer are taken by value so that the coroutine owns them: after a
// time-out resolve() returns while this read may still be under way.
QCoro::Task<void> readInto(std::shared_ptr<CacheRetentionDocumentReader> reader,
                           Completer<DocumentResult> completer) {
  try {
    DocumentResult data =
        co_await reader->readDocument(RivuFirestoreCacheRetentionPolicySource::kDocumentPath);
    completer.tryComplete(std::move(data));
  } catch (...) {
    completer.tryCompleteError(std::current_exception());
  }
}

// Built outside the coroutine on purpose: GCC 12 miscopies the captures of a lambda created
// inside a coroutine body.
std::function<void()> timeOut(Completer<DocumentResult> completer) {
  return [completer] {
    completer.tryCompleteError(std::make_exception_ptr(
        Error("timed_out", "The cache retention policy could not be read in time.")));
  };
}

ErrorHandler ignoreFailure() {
  return [](std::exception_ptr) {};  // readInto never throws
}

}  // namespace

RivuFirestoreCacheRetentionPolicySource::RivuFirestoreCacheRetentionPolicySource(
    Clock& clock, std::shared_ptr<CacheRetentionDocumentReader> reader)
    : m_clock(clock), m_reader(std::move(reader)) {}

QCoro::Task<RivuCachePolicyResolution> RivuFirestoreCacheRetentionPolicySource::resolve(
    RivuCacheRetentionPolicy fallback) {
  Completer<DocumentResult> completer;
  // The limit covers the whole read; a read that answers later is ignored.
  std::unique_ptr<Timer> limit = m_clock.singleShot(kReadLimit, timeOut(completer));
  Future<DocumentResult> future = completer.future();
  launch(readInto(m_reader, std::move(completer)), ignoreFailure());
  try {
    DocumentResult data = co_await future;
    limit.reset();
    if (!data || data->is_null())
      co_return RivuCachePolicyResolution{std::move(fallback), "builtIn"};
    if (!data->is_object() || data->empty()) {
      co_return RivuCachePolicyResolution{std::move(fallback), "builtIn"};
    }
    // `fallback` is passed without a move, so the handler below still has it to return if parsing
    // throws.
    co_return RivuCachePolicyResolution{
        RivuCacheRetentionPolicy::fromConfiguration(*data, fallback), "server"};
  } catch (...) {
    co_return RivuCachePolicyResolution{std::move(fallback), "builtIn"};
  }
}

}  // namespace trevix
