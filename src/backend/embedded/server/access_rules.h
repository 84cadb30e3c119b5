#pragma once

#include "backend/api/backend_value.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

enum class AccessOperation { Read, Create, Update, Delete };

struct AccessRequest {
  AccessOperation operation;
  std::string path;
  std::map<std::string, std::string> params;  // the pattern's captures
  std::optional<std::string> uid;             // the signed-in user, if any
  const DocumentData* before = nullptr;       // the stored document (null when missing)
  const DocumentData* after = nullptr;        // the document as written (null for a delete)
};

using AccessRule = std::function<bool(const AccessRequest&)>;

// The server side's access checks: a rule per path pattern; a request passes when every rule
// whose pattern matches its path allows it. Patterns are slash-separated segments: a literal,
// "{name}" for one segment, or "{name=**}" for any number of segments (none included).
class AccessRules {
 public:
  void add(std::string pattern, AccessRule rule);

  // Throws BackendError "permission-denied" when a matching rule refuses.
  void check(const AccessRequest& request) const;

  // The captures when `path` matches `pattern`.
  static std::optional<std::map<std::string, std::string>> match(std::string_view pattern,
                                                                 std::string_view path);

 private:
  struct Entry {
    std::string pattern;
    AccessRule rule;
  };
  std::vector<Entry> m_entries;
};

// The rule every backend holds: documents under an account belong to that signed-in user.
inline constexpr std::string_view kAccountsPattern = "ostrel/v2/accounts/{accountId}/{rest=**}";
bool accountOwnerRule(const AccessRequest& request);

}  // namespace trevix
