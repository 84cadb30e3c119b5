#pragma once

#include "backend/api/backend_value.h"
#include "backend/embedded/server/access_rules.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The tree's stored value at a path (null when absent), as rules may consult it.
using RealtimeLookup = std::function<BackendValue(const std::string& path)>;

// One access to the realtime tree at one location. `before` and `after` are the stored values
// there (null when absent); a write is a Create, Update or Delete by what it does to them.
struct RealtimeAccessRequest {
  AccessOperation operation;
  std::string path;
  std::map<std::string, std::string> params;  // the pattern's captures
  std::optional<std::string> uid;             // the signed-in user, if any
  const BackendValue* before = nullptr;
  const BackendValue* after = nullptr;
  const DocumentLookup* lookup = nullptr;  // documents the rule may consult (membership)
  const RealtimeLookup* tree = nullptr;    // the tree as stored before the write
  std::string connection;                  // the writer's ClientConnection id, if known

  std::optional<DocumentData> get(const std::string& documentPath) const {
    return lookup ? (*lookup)(documentPath) : std::nullopt;
  }
  BackendValue stored(const std::string& treePath) const {
    return tree ? (*tree)(treePath) : BackendValue();
  }
};

using RealtimeAccessRule = std::function<bool(const RealtimeAccessRequest&)>;

// The realtime tree's access checks, with the document store's patterns (AccessRules::match): a
// request passes when a rule's pattern matches its path and every rule whose pattern matches
// allows it; no rule, no access. A location above a rule's pattern covers guarded entries
// wholesale: writing it is refused, and so is reading it unless a rule matches the location
// itself.
class RealtimeAccessRules {
 public:
  void add(std::string pattern, RealtimeAccessRule rule);
  // The documents rules may consult; none by default.
  void setDocumentLookup(DocumentLookup lookup) { m_lookup = std::move(lookup); }
  // The stored tree rules may consult; none by default.
  void setTreeLookup(RealtimeLookup lookup) { m_tree = std::move(lookup); }

  // Throws BackendError "permission-denied" when a matching rule refuses.
  void check(const RealtimeAccessRequest& request) const;

 private:
  struct Entry {
    std::string pattern;
    RealtimeAccessRule rule;
  };
  std::vector<Entry> m_entries;
  DocumentLookup m_lookup;
  RealtimeLookup m_tree;
};

// The rules every embedded backend holds for the realtime tree: the account's ingress, host
// presence and surface presence entries belong to the signed-in account, and an ingress entry is
// written once, whole (a second write is refused).
void addDefaultRealtimeRules(RealtimeAccessRules& rules);

}  // namespace trevix
