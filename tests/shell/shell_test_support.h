#pragma once

#include "quilm/text/string_value.h"
#include "shell/texts/app_string_resolver.h"

#include <string>

namespace trevix::test {

// A text as the application shows it.
inline std::string shown(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

}  // namespace trevix::test
