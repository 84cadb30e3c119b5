#pragma once

// What a document store's listener received, for the client tests.

#include "backend/api/backend_error.h"
#include "backend/api/document_store.h"
#include "support/run_task.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace trevix::test {

template <typename Snapshot>
struct Recorder {
  std::vector<Snapshot> snapshots;
  std::vector<std::string> errors;

  std::function<void(const Snapshot&)> onSnapshot() {
    return [this](const Snapshot& snapshot) { snapshots.push_back(snapshot); };
  }
  ListenErrorHandler onError() {
    return [this](const BackendError& error) { errors.push_back(error.code()); };
  }
  bool waitFor(std::size_t count) {
    return spinUntil([this, count] { return snapshots.size() >= count; });
  }
  // Lets every queued delivery run, then reports whether nothing more arrived.
  bool staysAt(std::size_t count) {
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    return snapshots.size() == count;
  }
};

inline std::vector<std::string> idsOf(const QuerySnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& document : snapshot.documents()) ids.push_back(document.id());
  return ids;
}

}  // namespace trevix::test
