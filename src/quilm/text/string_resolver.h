#pragma once

#include <string>

namespace trevix {

class StringParams;
class StringReference;

// Turns a text key and its parameters into text. A resolver installed for the application must
// resolve nested texts among the parameters first (see AppStringResolver), so that they come out
// as text.
class StringResolver {
 public:
  virtual ~StringResolver() = default;
  virtual std::string resolve(const StringReference& reference,
                              const StringParams& params) const = 0;
};

// The fallback outside the application frame: the key fills its template with the parameters as
// they are, nested texts unresolved.
class StringDefaultResolver final : public StringResolver {
 public:
  std::string resolve(const StringReference& reference, const StringParams& params) const override;
};

}  // namespace trevix
