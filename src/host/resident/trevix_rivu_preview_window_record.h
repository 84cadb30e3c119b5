#pragma once

// One resident preview's state on the native side: its identity and revision, its window and
// engine, its progress and the answers that wait on it, with the maps that describe it.
//
// Lifetime: owned by the service's table from `create` until disposal; every callback holds it
// weakly and checks that it is still the record the table holds. GUI thread only.

#include "resident/trevix_rivu_preview_window_identity.h"

#include "base/async/future.h"
#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ResidentPreviewEngineInstance;
class Timer;
class TrevixRivuPreviewStartupView;
class TrevixRivuPreviewWindow;

struct TrevixRivuPreviewWindowRecord {
  TrevixRivuPreviewWindowRecord(TrevixRivuPreviewWindowIdentity identity, std::int64_t revision,
                                std::string presentation,
                                std::unique_ptr<TrevixRivuPreviewWindow> window, Instant createdAt);
  ~TrevixRivuPreviewWindowRecord();

  const TrevixRivuPreviewWindowIdentity identity;
  const std::string instanceKey;
  const std::int64_t revision;
  const std::string presentation;
  std::unique_ptr<TrevixRivuPreviewWindow> window;
  std::unique_ptr<ResidentPreviewEngineInstance> engine;
  std::unique_ptr<TrevixRivuPreviewStartupView> startupView;
  std::optional<std::string> engineId;
  std::optional<std::int64_t> sourceVersion;
  std::optional<std::int64_t> sourceGeneration;
  std::optional<std::string> configurationJSON;
  std::optional<std::string> boundaryKey;
  std::optional<std::string> isolateId;
  std::string state = "created";
  bool ready = false;
  bool wantsVisible = false;
  std::optional<std::string> failure;
  bool isDisposing = false;
  std::vector<Completer<Value>> configureResults;
  std::vector<Completer<Value>> showResults;
  std::map<std::string, Completer<Value>> commandResults;
  std::unique_ptr<Timer> readyTimeout;
  Instant createdAt;
  std::optional<Instant> configuredAt;
  std::optional<Instant> readyAt;
  std::optional<Instant> shownAt;

  // The description map: the always-present entries, then those whose source is set.
  Value describe() const;
  // The answer of a disposal at `now`.
  Value disposalMap(bool alreadyDisposed, Instant now) const;
  // What `dispose` answers for an identity without a record.
  static Value absentDisposalMap(const TrevixRivuPreviewWindowIdentity& identity);
};

}  // namespace trevix
