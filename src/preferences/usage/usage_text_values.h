#pragma once

#include "agents/usage/usage_text.h"
#include "quilm/text/string_value.h"

namespace trevix {

// The application's text value of a usage rule's text: the value of that name in the text
// enumeration of that name, with its parameters (nested texts made the same way). A name the
// tables do not hold shows as itself, so a missing text is seen rather than hidden.
class UsageTextValues {
 public:
  static StringValue of(const UsageText& text);
};

}  // namespace trevix
