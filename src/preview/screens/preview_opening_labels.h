#pragma once

// The status line of a preview that is still opening: each opening phase word names one loading
// text, and the loading views' progress modes.

#include "shell/texts/user_texts.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// The orbital loader modes of the same names.
enum class PreviewProgressMode { working, complete, stopped };

class PreviewOpeningLabels {
 public:
  PreviewOpeningLabels() = delete;

  // "ready" still reads as connecting the device: the loading view stays up while it connects.
  // Any word outside the table, or none, reads as checking the connection.
  static PreviewLoadingString label(std::optional<std::string_view> phase);
};

// The text form of a failure as a user reads it: a system error's message, else what the
// exception says.
std::string previewErrorText(const std::exception_ptr& error);

}  // namespace trevix
