#pragma once

// The design clipboard: compact JSON text {"type": "trevix-code-design-elements", "version": 1,
// "elements": [element maps]}. Reading is bounded, since the text comes from outside: at most
// 1 MiB of text, the first 100 element objects, 10,000 points per marker and 10,000 characters
// of text per element, geometry clamped to the canvas. Text of another type or version, or not
// JSON at all, pastes nothing.

#include "models/rivu_sketch_element.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct DesignClipboard {
  static constexpr std::string_view kType = "trevix-code-design-elements";
  static constexpr int kVersion = 1;
  static constexpr std::size_t kMaximumElements = 100;
  static constexpr std::size_t kMaximumTextBytes = 1024 * 1024;
  static constexpr std::size_t kMaximumPoints = 10'000;
  static constexpr std::size_t kMaximumTextLength = 10'000;

  static std::string encode(const std::vector<RivuSketchElement>& elements);
  // The pasted elements with a non-empty id; none when the text does not hold any. Throws the
  // element decoder's error when an element object cannot be decoded at all (the paste ends).
  static std::optional<std::vector<RivuSketchElement>> decode(std::string_view text);
  // An element brought within the bounds above.
  static RivuSketchElement bounded(RivuSketchElement element);
};

}  // namespace trevix
