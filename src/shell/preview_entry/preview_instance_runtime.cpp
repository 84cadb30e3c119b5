/*
 * Reads the entry argument strictly as to its JSON form but leniently as to its members, which
 * fall back to defaults.
 */
#include "shell/preview_entry/preview_instance_runtime.h"

#include "base/error.h"

namespace trevix {

PreviewEntryArguments PreviewEntryArguments::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw Error("invalid-argument", kMissing);
  // With exceptions off, malformed text gives a discarded value and so fails with the same error
  // as valid JSON such as [1].
  Value payload = Value::parse(arguments.front(), nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) throw Error("invalid-argument", kInvalid);
  PreviewEntryArguments parsed;
  const auto configuration = payload.find("configuration");
  parsed.configuration =
      configuration != payload.end() && configuration->is_object() ? *configuration : payload;
  // Looked up beside the configuration, not inside it. A value such as "3" or 3.0 is not an
  // integer and leaves 1.
  if (const auto revision = payload.find("revision");
      revision != payload.end() && revision->is_number_integer()) {
    parsed.revision = revision->get<std::int64_t>();
  }
  return parsed;
}

}  // namespace trevix
