/*
 * Rebuilds the parameters with nested texts already turned into plain strings, calling itself for
 * bare keys, then lets the reference fill its template.
 */
#include "shell/texts/app_string_resolver.h"

#include "quilm/text/string_reference.h"
#include "quilm/text/string_value.h"

namespace trevix {

std::string AppStringResolver::resolve(const StringReference& reference,
                                       const StringParams& params) const {
  StringParams resolved;
  for (const auto& [name, value] : params) {
    if (const StringValue* nested = value.stringValue()) {
      resolved.set(name, nested->resolve(*this));
    } else if (const StringReference* key = value.reference()) {
      // A bare key gets no parameters, so the outer ones don't fill its placeholders.
      resolved.set(name, resolve(*key, {}));
    } else {
      resolved.set(name, value);
    }
  }
  return reference.resolve(resolved);
}

}  // namespace trevix
