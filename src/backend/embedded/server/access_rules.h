#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/storage_metadata.h"
#include "backend/contract/backend_paths.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Query;

enum class AccessOperation { Read, Create, Update, Delete };

// A trusted read of a stored document for a rule that depends on other documents (membership).
using DocumentLookup = std::function<std::optional<DocumentData>(const std::string& path)>;

struct AccessRequest {
  AccessOperation operation;
  std::string path;
  std::map<std::string, std::string> params;  // the pattern's captures
  std::optional<std::string> uid;             // the signed-in user, if any
  const DocumentData* before = nullptr;       // the stored document (null when missing)
  const DocumentData* after = nullptr;        // the document as written (null for a delete)
  // For a query, decided before any document is matched: `path` names a document of the
  // queried collection whose id is kAnyDocumentId, and the rule must hold for every document
  // the query's constraints let through.
  const Query* query = nullptr;
  const DocumentLookup* lookup = nullptr;  // null where no store stands behind the rules
  // Object storage: the custom metadata being written, or of the object being deleted.
  const CustomMetadata* objectMetadata = nullptr;

  std::optional<DocumentData> get(const std::string& documentPath) const {
    return lookup ? (*lookup)(documentPath) : std::nullopt;
  }
};

using AccessRule = std::function<bool(const AccessRequest&)>;

// An id no stored document has: a rule keyed by the document id never allows it on its own.
inline constexpr std::string_view kAnyDocumentId =
    "\x01"
    "any";

// The server side's access checks: a rule per path pattern; a request passes when at least one
// rule's pattern matches its path and every rule whose pattern matches allows it (no rule, no
// access). Patterns are slash-separated segments: a literal, "{name}" for one segment, or
// "{name=**}" for any number of segments (none included).
class AccessRules {
 public:
  void add(std::string pattern, AccessRule rule);
  // A rule for queries of the collection group `collectionId` (a group query passes only
  // through these; its request's path is "<collectionId>/<kAnyDocumentId>").
  void addGroupRule(std::string collectionId, AccessRule rule);

  // Throw BackendError "permission-denied" when the request does not pass.
  void check(const AccessRequest& request) const;
  void checkQuery(const Query& query, const std::optional<std::string>& uid,
                  const DocumentLookup* lookup) const;

  // The captures when `path` matches `pattern`.
  static std::optional<std::map<std::string, std::string>> match(std::string_view pattern,
                                                                 std::string_view path);

 private:
  struct Entry {
    std::string pattern;
    AccessRule rule;
  };
  std::vector<Entry> m_entries;
  std::map<std::string, std::vector<AccessRule>> m_groupRules;
};

// The value every branch of the query pins `field` to with an equality, if any.
std::optional<BackendValue> pinnedValue(const Query& query, std::string_view field);

// The largest lists a query may compare with: "in" and "array-contains-any" (and their
// disjunctions), and "not-in".
inline constexpr std::size_t kMaximumDisjunctions = 30;
inline constexpr std::size_t kMaximumNotInValues = 10;
// Throws BackendError "invalid-argument" for a query over these bounds.
void checkQueryBounds(const Query& query);

// Documents under an account belong to that signed-in user.
inline const std::string kAccountsPattern =
    contract::backendPath({"accounts", "{accountId}", "{rest=**}"});
bool accountOwnerRule(const AccessRequest& request);

}  // namespace trevix
