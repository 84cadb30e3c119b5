#pragma once

#include <memory>

namespace trevix {

class StringResolver;

// The resolver of a subtree of views. The application frame installs exactly one and never
// replaces it; views without one above them resolve through the shared StringDefaultResolver.
class StringResolverScope {
 public:
  explicit StringResolverScope(std::shared_ptr<const StringResolver> resolver);

  const StringResolver& resolver() const { return *m_resolver; }

  // The resolver of `nearest` (the closest scope above a view, or null when there is none).
  static const StringResolver& of(const StringResolverScope* nearest);

 private:
  std::shared_ptr<const StringResolver> m_resolver;
};

}  // namespace trevix
