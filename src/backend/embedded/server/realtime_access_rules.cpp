#include "backend/embedded/server/realtime_access_rules.h"

#include "backend/api/backend_error.h"
#include "backend/contract/backend_paths.h"
#include "base/text.h"

#include <utility>

namespace trevix {

namespace {

// The root path has no segment at all.
std::vector<std::string> splitSegments(std::string_view path) {
  return path.empty() ? std::vector<std::string>() : text::split(path, '/');
}

bool isCapture(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool isRest(const std::string& segment) {
  return isCapture(segment) && segment.find("=**") != std::string::npos;
}

// Whether `path` ends inside the pattern: its segments match a prefix of the pattern and what
// remains of the pattern needs at least one more segment.
bool liesAbove(const std::vector<std::string>& pattern, std::size_t p,
               const std::vector<std::string>& path, std::size_t s) {
  if (s == path.size()) {
    for (std::size_t i = p; i < pattern.size(); ++i) {
      if (!isRest(pattern[i])) return true;
    }
    return false;
  }
  if (p == pattern.size()) return false;
  if (isRest(pattern[p])) {
    return liesAbove(pattern, p + 1, path, s) || liesAbove(pattern, p, path, s + 1);
  }
  if (!isCapture(pattern[p]) && pattern[p] != path[s]) return false;
  return liesAbove(pattern, p + 1, path, s + 1);
}

[[noreturn]] void denyRealtimeAccess() {
  throw backendError(backend_code::kPermissionDenied, "Missing or insufficient permissions.");
}

bool ownerRule(const RealtimeAccessRequest& request) {
  const auto it = request.params.find("accountId");
  return request.uid && it != request.params.end() && *request.uid == it->second;
}

}  // namespace

void RealtimeAccessRules::add(std::string pattern, RealtimeAccessRule rule) {
  m_entries.push_back(Entry{std::move(pattern), std::move(rule)});
}

void RealtimeAccessRules::check(const RealtimeAccessRequest& request) const {
  const auto path = splitSegments(request.path);
  bool matched = false;
  bool above = false;
  for (const auto& entry : m_entries) {
    auto params = AccessRules::match(entry.pattern, request.path);
    if (!params) {
      above = above || liesAbove(splitSegments(entry.pattern), 0, path, 0);
      continue;
    }
    matched = true;
    RealtimeAccessRequest bound = request;
    bound.params = std::move(*params);
    if (m_lookup) bound.lookup = &m_lookup;
    if (m_tree) bound.tree = &m_tree;
    if (!entry.rule(bound)) denyRealtimeAccess();
  }
  if (!matched && !above) denyRealtimeAccess();
  // A read above guarded entries is up to the rules of its own location, if any; a write there
  // would replace the guarded entries without their rules, so it is refused.
  if (above && (!matched || request.operation != AccessOperation::Read)) denyRealtimeAccess();
}

void addDefaultRealtimeRules(RealtimeAccessRules& rules) {
  rules.add(contract::backendPath({"conversation_ingress", "{accountId}", "{rest=**}"}), ownerRule);
  rules.add(
      contract::backendPath({"conversation_ingress", "{accountId}", "{messageId}", "{rest=**}"}),
      [](const RealtimeAccessRequest& request) {
        if (request.operation == AccessOperation::Read) return true;
        return request.operation == AccessOperation::Create && request.params.at("rest").empty();
      });
  rules.add(contract::backendPath({"host_presence", "{accountId}", "{rest=**}"}), ownerRule);
  rules.add(contract::backendPath({"surface_presence", "{accountId}", "{rest=**}"}), ownerRule);
}

}  // namespace trevix
