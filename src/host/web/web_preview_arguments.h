#pragma once

// The argument rules of the web preview window channel that need no window: the loopback address,
// the numeric and viewport rules, the phone safe area, the project icon and the texts. A refused
// argument throws ChannelError with the rule's code and sentence.
//
// Lifetime: plain functions. Runs anywhere.

#include "base/value_fwd.h"

#include <optional>
#include <string>

namespace trevix {

struct WebPreviewSafeArea {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

struct WebPreviewViewport {
  double width = 1280;
  double height = 720;
};

// "localhost", "::1", or four dotted decimal parts 0-255 whose first is 127 (a part may carry
// one sign, as an integer reading accepts it). Lower-case input expected.
bool isLoopbackHost(const std::string& host);
// The address as given when it is http(s) on a loopback host without user, password or fragment.
// The scheme and host are checked on the original text, so the answer keeps the caller's spelling.
std::string requireLoopbackUrl(const Value& value);

// Absent gives the default; a number within [minimum, maximum] (checked before rounding) is
// rounded half away from zero.
double numberArgument(const Value& arguments, const char* key, const char* name, double fallback,
                      double minimum, double maximum);
WebPreviewViewport viewportArguments(const Value& arguments);
// Zero for desktop (not read); the phone's four edges, leaving room on the viewport.
WebPreviewSafeArea safeAreaArgument(const Value& arguments, const std::string& presentation,
                                    const WebPreviewViewport& viewport);

// The icon's bytes when present and decodable as an image, none when absent.
std::optional<std::string> projectIconArgument(const Value& arguments);
// True when the bytes decode as an image of any format the image reader knows.
bool decodesAsImage(const std::string& bytes);

// The trimmed text of the key, or the fallback when it is absent, not text or blank.
std::string textArgument(const Value& arguments, const char* key, const std::string& fallback);

}  // namespace trevix
