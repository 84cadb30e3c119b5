#pragma once
// TEMPORARY: the run records own this enum; removed when they land.
#include "models/rivu_enum.h"
namespace trevix {
enum class RivuExecutionMode { running, paused, stopped };
template <>
struct EnumNames<RivuExecutionMode> {
  static constexpr std::string_view type = "RivuExecutionMode";
  static constexpr std::array<std::string_view, 3> names = {"running", "paused", "stopped"};
};
}  // namespace trevix
