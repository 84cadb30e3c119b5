/*
 * Checks and normalises the arguments of one startup window call, one function per argument. Each
 * function returns a usable value or throws through the shared refusal, so callers need no error
 * branch of their own. The presentation must be read before the size, because it picks the size
 * defaults and limits.
 */
#include "web/preview_startup_arguments.h"

#include "web/web_preview_arguments.h"

#include "base/channels/channel_error.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

[[noreturn]] void refuseStartup(const std::string& message) {
  throw ChannelError(kPreviewStartupFailed, message);
}

// Only a missing key takes the fallback; a null value is present and is refused as not numeric.
// The fallback is returned unclamped, so it has to lie within the limits itself.
double dimension(const Value& arguments, const char* key, double fallback, double minimum,
                 double maximum) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) return fallback;
  if (!found->is_number()) refuseStartup("Preview dimensions must be numeric.");
  const double number = found->get<double>();
  // This must precede the clamp: NaN compares false with both limits, so clamping would not pull
  // it into range.
  if (!std::isfinite(number)) refuseStartup("Preview dimensions must be finite.");
  return std::clamp(number, minimum, maximum);
}

}  // namespace

void requireStartupArgumentMap(const Value& arguments) {
  if (!arguments.is_object()) refuseStartup("Preview startup arguments must be a map.");
}

std::string requiredStartupText(const Value& arguments, const char* key, const char* label) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) {
    refuseStartup(std::string("Preview startup ") + label + " is required.");
  }
  std::string text = text::trim(found->get<std::string>());
  if (text.empty()) refuseStartup(std::string("Preview startup ") + label + " must not be empty.");
  return text;
}

std::optional<std::string> startupIconArgument(const Value& arguments) {
  const auto found = arguments.find("projectIconPng");
  if (found == arguments.end()) return std::nullopt;
  if (found->is_binary()) {
    std::string bytes(found->get_binary().begin(), found->get_binary().end());
    // Bytes that do not decode leave the branch and meet the same refusal as a value that is not
    // binary.
    if (decodesAsImage(bytes)) return bytes;
  }
  refuseStartup("Preview project icon must be a valid PNG.");
}

std::string startupPresentationArgument(const Value& arguments) {
  const auto found = arguments.find("presentation");
  if (found == arguments.end() || !found->is_string()) return "desktop";
  const std::string lowered = text::toLower(found->get<std::string>());
  // "Phone" passes as "phone", while " phone" with its leading space is refused.
  if (lowered != "phone" && lowered != "desktop") {
    refuseStartup("Preview presentation must be phone or desktop.");
  }
  return lowered;
}

QSizeF startupDimensionArguments(const Value& arguments, const std::string& presentation) {
  const bool phone = presentation == "phone";
  // A phone call with width 200 and no height gives 320 by 904; a desktop width of 2500 gives
  // 1920.
  const double width = dimension(arguments, "width", phone ? 433 : 1280, phone ? 320 : 600, 1920);
  const double height = dimension(arguments, "height", phone ? 904 : 720, phone ? 568 : 420, 1200);
  return {width, height};
}

}  // namespace trevix
