#pragma once

#include "quilm/text/string_resolver.h"

namespace trevix {

// The application's resolver: nested texts among the parameters (values and bare keys) are
// resolved first, to any depth, then the key fills its template. Stateless.
class AppStringResolver final : public StringResolver {
 public:
  std::string resolve(const StringReference& reference, const StringParams& params) const override;
};

}  // namespace trevix
