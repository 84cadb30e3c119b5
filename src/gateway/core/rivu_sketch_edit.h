#pragma once

#include "base/value_fwd.h"

#include <cstddef>
#include <string_view>

namespace trevix {

struct RivuSketch;

// Checks a complete canvas that a design agent proposes for an existing sketch. Stateless.
class RivuSketchEdit {
 public:
  static constexpr std::size_t kMaximumNameLength = 200;  // UTF-16 code units
  static constexpr std::size_t kMaximumElements = 500;
  // Code of a refused canvas; the messages are written for the agent that proposed it.
  static constexpr std::string_view kFormatError = "format_error";

  // The proposed canvas as a sketch, with the stored sketch's identity, dimensions and creation
  // state; throws Error kFormatError at the first rule the proposal breaks.
  static RivuSketch decode(const Value& proposed, const Value& stored);
};

}  // namespace trevix
