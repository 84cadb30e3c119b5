/*
 * Dispatches on the key itself, so the text comes from whichever table implements it and no state
 * is kept here.
 */
#include "quilm/text/string_resolver.h"

#include "quilm/text/string_reference.h"
#include "quilm/text/string_value.h"

namespace trevix {

std::string StringDefaultResolver::resolve(const StringReference& reference,
                                           const StringParams& params) const {
  return reference.resolve(params);
}

}  // namespace trevix
