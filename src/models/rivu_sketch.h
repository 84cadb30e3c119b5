#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_sketch_element.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

enum class RivuSketchTheme { light, dark };

template <>
struct EnumNames<RivuSketchTheme> {
  static constexpr std::string_view type = "RivuSketchTheme";
  static constexpr std::array<std::string_view, 2> names = {"light", "dark"};
};

// A design drawing of a project on a fixed square canvas.
struct RivuSketch {
  static constexpr int kSchemaVersion = 5;
  static constexpr double canvasWidth = 2200.0;
  static constexpr double canvasHeight = 2200.0;

  // "creating" while an agent turn reserves the sketch, "ready" when done; absent otherwise.
  std::optional<std::string> creationState{};
  std::optional<std::string> creationMessageId{};
  std::string id{};
  std::string projectId{};
  std::string name{};
  RivuSketchTheme theme = RivuSketchTheme::light;
  std::vector<RivuSketchElement> elements{};  // in painting order
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};
  std::optional<std::string> archivedAtIso8601{};

  // A copy's changes; `archivedAtIso8601` tells "not given" (kept) from "given as absent"
  // (cleared).
  struct Changes {
    std::optional<std::string> name{};
    std::optional<std::vector<RivuSketchElement>> elements{};
    std::optional<std::string> updatedAtIso8601{};
    std::optional<std::string> creationState{};
    std::optional<std::string> creationMessageId{};
    std::optional<std::optional<std::string>> archivedAtIso8601{};
  };

  static RivuSketch fromMap(const Value& map, const ValuePath& path = ValuePath("sketch"));
  // An empty light sketch whose times are both `nowIso8601`. The editor's ids are "sketch-"
  // followed by the time in microseconds.
  static RivuSketch create(std::string nowIso8601, std::string id, std::string projectId,
                           std::string name = {});

  Value toMap() const;
  RivuSketch copyWith(Changes changes) const;

  bool canOpen() const;
  bool isCreating() const;
  friend bool operator==(const RivuSketch&, const RivuSketch&) = default;
};

}  // namespace trevix
