/*
 * Keeps a shared resolver alive for its scope and answers lookups, using one static fallback when
 * there is no scope.
 */
#include "quilm/text/string_resolver_scope.h"

#include "base/error.h"
#include "quilm/text/string_resolver.h"

#include <utility>

namespace trevix {

StringResolverScope::StringResolverScope(std::shared_ptr<const StringResolver> resolver)
    : m_resolver(std::move(resolver)) {
  // resolver() dereferences the pointer unchecked, so null has to be refused here.
  if (!m_resolver) throw Error("invalid_argument", "A text resolver scope needs a resolver.");
}

const StringResolver& StringResolverScope::of(const StringResolverScope* nearest) {
  // Stateless, so one constant instance serves every engine.
  static const StringDefaultResolver fallback;
  return nearest ? nearest->resolver() : fallback;
}

}  // namespace trevix
