#pragma once

#include <string>
#include <string_view>

namespace trevix {

class StringParams;

struct StringTemplates {
  // Replaces every "{name}" of each parameter in turn by the parameter's text, each on the result
  // of the one before (so a value may hold a later parameter's placeholder). There is no escaping;
  // placeholders of parameters not given stay as written.
  static std::string interpolate(std::string_view templateText, const StringParams& params);
};

}  // namespace trevix
