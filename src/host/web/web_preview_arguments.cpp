/*
 * Turns the loosely typed arguments of a web preview request into checked strings, numbers and
 * structs. Most rules refuse bad input by throwing ChannelError through one helper, while plain
 * texts fall back to a default instead. The viewport has to be read before the safe area, because
 * the insets are measured against it. Nothing is kept between calls.
 */
#include "web/web_preview_arguments.h"

#include "base/channels/channel_error.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtGui/QImage>

#include <cmath>
#include <charconv>

namespace trevix {

namespace {

constexpr const char* kInvalidRequest = "invalid_web_preview_request";

// Being noreturn lets a caller go on using a value right after its failed check, and lets
// projectIconArgument end here without a return.
[[noreturn]] void refuseRequest(const char* code, const std::string& message) {
  throw ChannelError(code, message);
}

[[noreturn]] void refuseUrl() {
  refuseRequest("web_preview_loopback_url_required",
         "Web previews require an HTTP loopback URL without credentials or a fragment.");
}

// from_chars takes no leading plus, so the sign comes off first and a minus is applied again
// afterwards: "+1" and "-0" pass, "-1" and "256" fail. Comparing the end pointer refuses trailing
// characters such as "1a", and a number too large for long is refused by the error code.
bool isOctet(const std::string& part) {
  if (part.empty()) return false;
  std::string_view digits = part;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  if (part.front() == '-') value = -value;
  return value >= 0 && value <= 255;
}

// The text between "//" and the end of the authority, with its user information and port.
struct Authority {
  bool present = false;
  bool hasUserInfo = false;
  std::string host;
};

Authority authorityOf(const std::string& text) {
  Authority authority;
  const auto scheme = text.find(':');
  if (scheme == std::string::npos || text.compare(scheme + 1, 2, "//") != 0) return authority;
  const std::size_t start = scheme + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  std::string hostPort = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  authority.present = true;
  // The last "@" ends the user information, so "a@b@localhost" still gives the host "localhost"
  // along with the flag that makes requireLoopbackUrl refuse it.
  if (const auto at = hostPort.rfind('@'); at != std::string::npos) {
    authority.hasUserInfo = true;
    hostPort.erase(0, at + 1);
  }
  // A bracketed IPv6 host holds colons of its own, so it is cut at the bracket and not at the last
  // colon: "[::1]:3000" gives "::1".
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    authority.host = hostPort.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    authority.host = hostPort.substr(0, hostPort.rfind(':'));
  }
  return authority;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  const std::vector<std::string> parts = text::split(host, '.');
  if (parts.size() != 4 || parts.front() != "127") return false;
  for (const std::string& part : parts) {
    if (!isOctet(part)) return false;
  }
  return true;
}

std::string requireLoopbackUrl(const Value& value) {
  if (!value.is_string()) refuseUrl();
  const std::string text = value.get<std::string>();
  // QUrl only decides whether the address is well formed; scheme and host are then read from the
  // text itself.
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) refuseUrl();
  const auto colon = text.find(':');
  // With no colon the scheme is empty, which the next check refuses.
  const std::string scheme = text::toLower(text.substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") refuseUrl();
  const Authority authority = authorityOf(text);
  // A bare "#" at the end counts as a fragment too, because the whole text is searched.
  if (!authority.present || authority.hasUserInfo || text.find('#') != std::string::npos) {
    refuseUrl();
  }
  if (authority.host.empty() || !isLoopbackHost(text::toLower(authority.host))) refuseUrl();
  return text;
}

double numberArgument(const Value& arguments, const char* key, const char* name, double fallback,
                      double minimum, double maximum) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) return fallback;
  if (!found->is_number()) refuseRequest(kInvalidRequest, std::string("Web preview ") + name + " must be numeric.");
  const double number = found->get<double>();
  // The limits apply to the unrounded number: for a minimum of 320, 320.4 becomes 320 but 319.6 is
  // refused, although it would round to 320.
  if (!std::isfinite(number) || number < minimum || number > maximum) {
    refuseRequest(kInvalidRequest, std::string("Web preview ") + name + " must be between " +
                                std::to_string(static_cast<long long>(minimum)) + " and " +
                                std::to_string(static_cast<long long>(maximum)) + ".");
  }
  return std::round(number);
}

WebPreviewViewport viewportArguments(const Value& arguments) {
  WebPreviewViewport viewport;
  viewport.width = numberArgument(arguments, "viewportWidth", "width", 1280, 320, 4096);
  viewport.height = numberArgument(arguments, "viewportHeight", "height", 720, 240, 2160);
  return viewport;
}

WebPreviewSafeArea safeAreaArgument(const Value& arguments, const std::string& presentation,
                                    const WebPreviewViewport& viewport) {
  if (presentation != "phone") return {};
  const auto found = arguments.find("safeAreaInsets");
  // Every entry of the map has to be numeric, even one under a key that is not read below. This
  // check must come first, since the edge lambda reads its value as a double without testing the
  // type.
  bool numbers = found != arguments.end() && found->is_object();
  if (numbers) {
    for (const auto& [edge, number] : found->items()) numbers = numbers && number.is_number();
  }
  if (!numbers) refuseRequest(kInvalidRequest, "The phone Preview is missing its device safe area.");
  const auto edge = [&](const char* name) {
    const auto value = found->find(name);
    if (value == found->end()) refuseRequest(kInvalidRequest, "The phone Preview safe area is invalid.");
    const double number = value->get<double>();
    if (!std::isfinite(number) || number < 0) {
      refuseRequest(kInvalidRequest, "The phone Preview safe area is invalid.");
    }
    return number;
  };
  WebPreviewSafeArea area;
  area.left = edge("left");
  area.top = edge("top");
  area.right = edge("right");
  area.bottom = edge("bottom");
  // The insets must leave some screen over: on a width of 390, left and right of 195 each add up
  // to 390 and are refused.
  if (!(area.left + area.right < viewport.width) || !(area.top + area.bottom < viewport.height)) {
    refuseRequest(kInvalidRequest, "The phone Preview safe area exceeds its screen.");
  }
  return area;
}

bool decodesAsImage(const std::string& bytes) {
  if (bytes.empty()) return false;
  // fromRawData does not copy, so the bytes must outlive the decode, which ends within this
  // statement.
  return !QImage::fromData(QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size())))
              .isNull();
}

std::optional<std::string> projectIconArgument(const Value& arguments) {
  const auto found = arguments.find("projectIconPng");
  if (found == arguments.end()) return std::nullopt;
  if (found->is_binary()) {
    const auto& bytes = found->get_binary();
    std::string data(bytes.begin(), bytes.end());
    if (decodesAsImage(data)) return data;
  }
  // Reached both by a value that is not binary and by bytes that do not decode; a present but bad
  // icon is never treated as absent.
  refuseRequest("web_preview_project_icon_invalid", "The Preview project icon must be a valid PNG.");
}

std::string textArgument(const Value& arguments, const char* key, const std::string& fallback) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return fallback;
  const std::string text = text::trim(found->get<std::string>());
  return text.empty() ? fallback : text;
}

}  // namespace trevix
