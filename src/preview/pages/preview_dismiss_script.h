#pragma once

#include <string>

namespace trevix {

// Closes a preview with a triple tap: each tap at most 300 ms and 24 px, each following one at
// most 500 ms and 48 px after the last; the third posts "trevix-code:close-preview" to
// TrevixPreviewDismiss (or to the parent frame).
class PreviewDismissScript {
 public:
  PreviewDismissScript() = delete;
  static std::string source();
};

}  // namespace trevix
