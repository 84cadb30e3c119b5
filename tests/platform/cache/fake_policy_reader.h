/*
 * Stands in for the backend document behind the retention policy, so that a test picks by mode
 * whether a read yields data, nothing, an error or no answer, and can see afterwards how often and
 * for which path it was asked.
 */
#pragma once

#include "base/async/future.h"
#include "base/error.h"
#include "platform/cache/cache_retention_policy_source.h"

#include <optional>
#include <string>

namespace trevix::test {

// The backend document of the retention policy: present, absent, failing or never answering.
class FakePolicyReader final : public CacheRetentionDocumentReader {
 public:
  enum class Mode { present, absent, failing, silent };

  explicit FakePolicyReader(Mode mode = Mode::absent, Value data = Value::object())
      : mode(mode), data(std::move(data)) {}

  QCoro::Task<std::optional<Value>> readDocument(std::string documentPath) override {
    // Counted before the mode is looked at, so failing and silent reads count too.
    ++reads;
    lastPath = documentPath;
    switch (mode) {
      case Mode::present:
        co_return std::optional<Value>(data);
      case Mode::absent:
        co_return std::nullopt;
      case Mode::failing:
        throw Error("permission-denied", "The caller may not read the configuration.");
      case Mode::silent:
        break;
    }
    // Reached in silent mode: the reader stays suspended here until `silence` is completed.
    co_return co_await silence.future();
  }

  Mode mode;
  Value data;
  int reads = 0;
  std::string lastPath;
  Completer<std::optional<Value>> silence;  // never completed while the fake lives
};

}  // namespace trevix::test
