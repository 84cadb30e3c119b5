/*
 * Turns application texts into strings that can be pasted into page scripts and markup.
 */
#include "preview/pages/page_text.h"

#include "base/value.h"
#include "quilm/text/string_value.h"
#include "shell/texts/app_string_resolver.h"

namespace trevix::page_text {

std::string resolved(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

std::string scriptJson(std::string_view json) {
  std::string safe;
  safe.reserve(json.size());
  for (const char c : json) {
    if (c == '<') {
      // In JSON a "<" can stand only inside a string, where this escape reads back as the same
      // character.
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

std::string scriptString(std::string_view text) {
  // Compact output; invalid UTF-8 becomes a replacement character instead of an exception.
  return scriptJson(Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace));
}

std::string html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass, so the & of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace trevix::page_text
