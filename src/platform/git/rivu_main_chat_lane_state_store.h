#pragma once

// Reads and writes the Main Chat lane-state file of a project. File work runs off the event
// loop (base/async/blocking); the store keeps no state between calls. Writers in any process
// exclude each other through "<state file>.lock", taken without waiting and never emptied; the
// file is replaced only through a fresh "<state file>.pending.<random>" and a rename, and only
// when it still holds the record the writer started from.
//
// Lifetime: a plain value holding only the path verifier. It must outlive the operations it
// starts (they use the verifier again after their offloaded steps); each operation copies its
// descriptor and states into its own frame and into the work it offloads.

#include "platform/paths/rivu_canonical_path_verifier.h"
#include "platform/git/rivu_main_chat_lane_state.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

class RivuMainChatLaneDescriptor;

class RivuMainChatLaneStateStore {
 public:
  explicit RivuMainChatLaneStateStore(RivuCanonicalPathVerifier verifier = {})
      : m_verifier(std::move(verifier)) {}

  QCoro::Task<std::optional<RivuMainChatLaneState>> read(
      RivuMainChatLaneDescriptor descriptor) const;
  // Writes the first state; fails when one exists.
  QCoro::Task<void> create(RivuMainChatLaneDescriptor descriptor,
                           RivuMainChatLaneState state) const;
  // Writes the replacement only when the file still holds exactly `expected`.
  QCoro::Task<void> replace(RivuMainChatLaneDescriptor descriptor, RivuMainChatLaneState expected,
                            RivuMainChatLaneState replacement) const;

  // The steps below are named by the Main Chat lane operations; they are synchronous file work.
  static std::optional<RivuMainChatLaneState> readStateFile(
      const RivuMainChatLaneDescriptor& descriptor);
  static void writeAtomically(const RivuMainChatLaneDescriptor& descriptor,
                              const RivuMainChatLaneState& state);
  static void requireRegularOrAbsent(const std::string& label, const std::string& path);

  QCoro::Task<void> writeWithLock(RivuMainChatLaneDescriptor descriptor,
                                  RivuMainChatLaneState state,
                                  std::optional<RivuMainChatLaneState> expectedState,
                                  bool requireAbsent = false) const;

 private:
  QCoro::Task<void> requireManagedStateFile(RivuMainChatLaneDescriptor descriptor) const;
  QCoro::Task<void> requireSafeToCreateFolders(RivuMainChatLaneDescriptor descriptor) const;

  RivuCanonicalPathVerifier m_verifier;
};

}  // namespace trevix
