#pragma once

#include "platform/git/rivu_main_chat_lane_descriptor.h"
#include "platform/git/rivu_main_chat_lane_state.h"
#include "platform/git/rivu_repository_operation_result.h"

#include <optional>

namespace trevix {

// The outcome of a Main Chat lane operation: the git result and the lane state it left.
class RivuMainChatLaneResult {
 public:
  RivuMainChatLaneResult(RivuMainChatLaneDescriptor laneDescriptor,
                         RivuRepositoryOperationResult result,
                         std::optional<RivuMainChatLaneState> state, bool changed)
      : m_laneDescriptor(std::move(laneDescriptor)),
        m_result(std::move(result)),
        m_state(std::move(state)),
        m_changed(changed) {}

  const RivuMainChatLaneDescriptor& laneDescriptor() const { return m_laneDescriptor; }
  const RivuRepositoryOperationResult& result() const { return m_result; }
  const std::optional<RivuMainChatLaneState>& state() const { return m_state; }
  bool changed() const { return m_changed; }

  // A git success without a lane state is not a success.
  bool succeeded() const { return m_result.succeeded() && m_state.has_value(); }

 private:
  RivuMainChatLaneDescriptor m_laneDescriptor;
  RivuRepositoryOperationResult m_result;
  std::optional<RivuMainChatLaneState> m_state;
  bool m_changed;
};

}  // namespace trevix
