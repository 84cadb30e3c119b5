#pragma once

#include "base/enum_names.h"

#include <array>
#include <string_view>

namespace trevix {

// The two tabs of the workspace's right pane; their order (work first) is the order in which
// activity is checked.
enum class RightTab { work, preview };

template <>
struct EnumNames<RightTab> {
  static constexpr std::string_view type = "RightTab";
  static constexpr std::array<std::string_view, 2> names = {"work", "preview"};
};

// The two side panes of the workspace.
enum class Panel { left, right };

template <>
struct EnumNames<Panel> {
  static constexpr std::string_view type = "Panel";
  static constexpr std::array<std::string_view, 2> names = {"left", "right"};
};

// The live state of a conversation's synchronisation.
enum class SyncStatus { connected, connecting, offline };

template <>
struct EnumNames<SyncStatus> {
  static constexpr std::string_view type = "SyncStatus";
  static constexpr std::array<std::string_view, 3> names = {"connected", "connecting", "offline"};
};

}  // namespace trevix
