#pragma once

// How texts go into the pages the gateway and the preview browser hand out: user texts resolved
// from the application's text table when a page is made, JSON string literals that stay inside
// the inline script that holds them, and HTML text.

#include <string>
#include <string_view>

namespace trevix {

class StringValue;

namespace page_text {

// The value's text in the application's text table, resolved now.
std::string resolved(const StringValue& value);

// A JavaScript string literal (JSON) of `text` in which "<" is written \u003c, so that no text,
// "</script>" included, can end the script element around it.
std::string scriptString(std::string_view text);

// `json` (a JSON text) with every "<" written \u003c, for the same reason.
std::string scriptJson(std::string_view json);

// `text` with &, <, >, " and ' escaped, for element content and attribute values.
std::string html(std::string_view text);

}  // namespace page_text
}  // namespace trevix
