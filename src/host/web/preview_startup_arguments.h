#pragma once

// The argument rules of the startup window channel. A refused argument throws ChannelError
// "preview_startup_window_failed" with the rule's sentence.
//
// Lifetime: plain functions. Runs anywhere.

#include "base/value_fwd.h"

#include <QtCore/QSizeF>

#include <optional>
#include <string>

namespace trevix {

inline constexpr const char* kPreviewStartupFailed = "preview_startup_window_failed";

// Throws unless the arguments are a map (tested before the method name).
void requireStartupArgumentMap(const Value& arguments);
// The trimmed text; "Preview startup <label> is required." / "... must not be empty.".
std::string requiredStartupText(const Value& arguments, const char* key, const char* label);
// Absent gives none; present (null too) must be image bytes.
std::optional<std::string> startupIconArgument(const Value& arguments);
// Absent or not text gives "desktop"; text is lower-cased (not trimmed).
std::string startupPresentationArgument(const Value& arguments);
// The presentation's default for an absent side, a finite number clamped to its range otherwise;
// the width is read before the height.
QSizeF startupDimensionArguments(const Value& arguments, const std::string& presentation);

}  // namespace trevix
