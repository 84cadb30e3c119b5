/*
 * Decides whether a request may go ahead by matching its path against registered patterns and
 * asking the rules behind them. The add methods fill two separate stores: check walks the pattern
 * store, while checkQuery turns a query into a read request and hands it to check or, for a
 * collection group, to the group store. Refusal is an exception, so a normal return means the
 * request passed. The free functions at the end inspect a query's filters or an account's
 * ownership.
 */
#include "backend/embedded/server/access_rules.h"

#include "backend/api/backend_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "base/text.h"

#include <utility>

namespace trevix {

namespace {

// Matches by backtracking, from segment p of the pattern and s of the path. With
// accounts/{accountId}/{rest=**} and accounts/u1/a/b, rest is tried as "", then "a", then "a/b",
// which uses up the path and succeeds.
bool matchFrom(const std::vector<std::string>& pattern, std::size_t p,
               const std::vector<std::string>& path, std::size_t s,
               std::map<std::string, std::string>& params) {
  if (p == pattern.size()) return s == path.size();
  const std::string& segment = pattern[p];
  // The size test comes first so that front and back are not called on an empty segment.
  const bool isCapture = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
  if (isCapture) {
    const std::string inner = segment.substr(1, segment.size() - 2);
    const std::size_t equals = inner.find("=**");
    if (equals != std::string::npos) {
      const std::string name = inner.substr(0, equals);
      for (std::size_t take = 0; s + take <= path.size(); ++take) {
        std::string captured;
        for (std::size_t i = s; i < s + take; ++i) captured += (i == s ? "" : "/") + path[i];
        params[name] = captured;
        if (matchFrom(pattern, p + 1, path, s + take, params)) return true;
      }
      // A failed branch takes its capture back out, so an outer wildcard trying a longer span does
      // not carry it along.
      params.erase(name);
      return false;
    }
    if (s == path.size()) return false;
    params[inner] = path[s];
    if (matchFrom(pattern, p + 1, path, s + 1, params)) return true;
    params.erase(inner);
    return false;
  }
  return s < path.size() && path[s] == segment && matchFrom(pattern, p + 1, path, s + 1, params);
}

}  // namespace

void AccessRules::add(std::string pattern, AccessRule rule) {
  m_entries.push_back(Entry{std::move(pattern), std::move(rule)});
}

void AccessRules::addGroupRule(std::string collectionId, AccessRule rule) {
  m_groupRules[std::move(collectionId)].push_back(std::move(rule));
}

namespace {

[[noreturn]] void deny() {
  throw backendError(backend_code::kPermissionDenied, "Missing or insufficient permissions.");
}

}  // namespace

void AccessRules::check(const AccessRequest& request) const {
  bool matched = false;
  // Registration order does not change the verdict: a narrow rule that refuses wins over a broad
  // one that allows.
  for (const auto& entry : m_entries) {
    auto params = match(entry.pattern, request.path);
    if (!params) continue;
    matched = true;
    // The rule gets a copy whose params are this pattern's captures alone, replacing those of the
    // caller.
    AccessRequest bound = request;
    bound.params = std::move(*params);
    if (!entry.rule(bound)) deny();
  }
  if (!matched) deny();
}

void AccessRules::checkQuery(const Query& query, const std::optional<std::string>& uid,
                             const DocumentLookup* lookup) const {
  AccessRequest request{AccessOperation::Read, query.scope() + "/" + std::string(kAnyDocumentId),
                        {},      uid,
                        nullptr, nullptr,
                        &query,  lookup};
  if (!query.isCollectionGroup()) {
    check(request);
    return;
  }
  // No pattern is matched on this branch, so group rules receive empty params and must decide from
  // the uid, the query and the lookup.
  const auto it = m_groupRules.find(query.scope());
  if (it == m_groupRules.end()) deny();
  for (const auto& rule : it->second) {
    if (!rule(request)) deny();
  }
}

std::optional<std::map<std::string, std::string>> AccessRules::match(std::string_view pattern,
                                                                     std::string_view path) {
  std::map<std::string, std::string> params;
  if (matchFrom(text::split(pattern, '/'), 0, text::split(path, '/'), 0, params)) return params;
  return std::nullopt;
}

std::optional<BackendValue> pinnedValue(const Query& query, std::string_view field) {
  std::optional<BackendValue> pinned;
  for (const auto& group : query.filterGroups()) {
    std::optional<BackendValue> inGroup;
    for (const auto& filter : group) {
      if (filter.op == FilterOperator::Equal && filter.field.dotted() == field) {
        inGroup = filter.value;
      }
    }
    // One group without an equality on the field, or with a different value, unpins it: groups (a
    // == 1, b == 2) and (a == 1) pin a to 1, but (a == 1) and (b == 2) pin nothing.
    if (!inGroup || (pinned && !(*pinned == *inGroup))) return std::nullopt;
    pinned = std::move(inGroup);
  }
  return pinned;
}

void checkQueryBounds(const Query& query) {
  const auto tooMany = [](const char* what, std::size_t limit) {
    return backendError(backend_code::kInvalidArgument,
                        std::string("A query may compare with at most ") + std::to_string(limit) +
                            " values in " + what + ".");
  };
  if (query.filterGroups().size() > kMaximumDisjunctions) throw tooMany("its disjunctions", kMaximumDisjunctions);
  for (const auto& group : query.filterGroups()) {
    for (const auto& filter : group) {
      const bool isList = filter.value.kind() == BackendValue::Kind::List;
      // A value that is not a list counts as size 0 and passes. The limits are inclusive: an "in"
      // list of 30 passes, 31 throws.
      const std::size_t size = isList ? filter.value.asList().size() : 0;
      if ((filter.op == FilterOperator::In || filter.op == FilterOperator::ArrayContainsAny) &&
          size > kMaximumDisjunctions) {
        throw tooMany("\"in\" or \"array-contains-any\"", kMaximumDisjunctions);
      }
      if (filter.op == FilterOperator::NotIn && size > kMaximumNotInValues) {
        throw tooMany("\"not-in\"", kMaximumNotInValues);
      }
    }
  }
}

// The operation is not looked at, so the owner may read and write alike unless another matching
// rule refuses.
bool accountOwnerRule(const AccessRequest& request) {
  const auto it = request.params.find("accountId");
  return request.uid && it != request.params.end() && *request.uid == it->second;
}

}  // namespace trevix
