#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

enum class RivuSketchElementKind {
  marker,
  roundedRectangle,
  ellipse,
  text,
  icon,
  annotation,
  surface
};

template <>
struct EnumNames<RivuSketchElementKind> {
  static constexpr std::string_view type = "RivuSketchElementKind";
  static constexpr std::array<std::string_view, 7> names = {
      "marker", "roundedRectangle", "ellipse", "text", "icon", "annotation", "surface"};
};

enum class RivuSketchTone { primary, secondary, accent };

template <>
struct EnumNames<RivuSketchTone> {
  static constexpr std::string_view type = "RivuSketchTone";
  static constexpr std::array<std::string_view, 3> names = {"primary", "secondary", "accent"};
};

enum class RivuSketchMarkerStrength { fine, regular, bold };

template <>
struct EnumNames<RivuSketchMarkerStrength> {
  static constexpr std::string_view type = "RivuSketchMarkerStrength";
  static constexpr std::array<std::string_view, 3> names = {"fine", "regular", "bold"};
};

struct RivuSketchPoint {
  double x = 0.0;
  double y = 0.0;

  static RivuSketchPoint fromMap(const Value& map, const ValuePath& path = ValuePath("point"));
  Value toMap() const;
  friend bool operator==(const RivuSketchPoint&, const RivuSketchPoint&) = default;
};

// One drawn element of a sketch, in canvas units.
struct RivuSketchElement {
  std::string id{};  // unique in its sketch
  RivuSketchElementKind kind = RivuSketchElementKind::marker;
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  std::vector<RivuSketchPoint> points{};  // a marker's stroke, in drawing order
  RivuSketchMarkerStrength markerStrength = RivuSketchMarkerStrength::regular;
  std::string text{};
  RivuSketchTone tone = RivuSketchTone::primary;
  std::string iconSet{};
  std::string iconName{};
  std::optional<std::int64_t> iconCodePoint{};  // glyph code point
  std::optional<std::string> iconFontFamily{};
  std::optional<std::string> iconFontPackage{};

  // Every change is optional; a change that is not given keeps the current value. The id, kind
  // and marker strength never change through a copy.
  struct Changes {
    std::optional<double> x{};
    std::optional<double> y{};
    std::optional<double> width{};
    std::optional<double> height{};
    std::optional<std::vector<RivuSketchPoint>> points{};
    std::optional<std::string> text{};
    std::optional<RivuSketchTone> tone{};
    std::optional<std::string> iconSet{};
    std::optional<std::string> iconName{};
    std::optional<std::int64_t> iconCodePoint{};
    std::optional<std::string> iconFontFamily{};
    std::optional<std::string> iconFontPackage{};
  };

  static RivuSketchElement fromMap(const Value& map,
                                   const ValuePath& path = ValuePath("sketchElement"));
  Value toMap() const;
  RivuSketchElement copyWith(Changes changes) const;

  // Whether the stroke-width class applies to this kind (and so is written).
  bool hasMarkerStrength() const;
  // Whether the colour role applies to this kind (and so is written).
  bool hasTone() const;
  friend bool operator==(const RivuSketchElement&, const RivuSketchElement&) = default;
};

}  // namespace trevix
