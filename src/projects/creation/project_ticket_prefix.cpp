/*
 * Turns a name or typed prefix into a ticket prefix, and separately checks a typed one without
 * changing it.
 */
#include "projects/creation/project_ticket_prefix.h"

#include "base/text.h"

namespace trevix {

namespace {

bool isPrefixCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string ProjectTicketPrefix::resolve(std::string_view name, std::string_view prefix) {
  const std::string source = text::toUpper(text::isBlank(prefix) ? name : prefix);
  std::string kept;
  for (const char c : source) {
    if (isPrefixCharacter(c)) kept.push_back(c);
  }
  if (kept.empty()) kept = kFallback;
  // Done before the cut so the added letter counts towards the length: "3d-print" becomes
  // "3DPRINT", then "P3DPRINT", then "P3DPRI".
  if (kept.front() >= '0' && kept.front() <= '9') kept.insert(kept.begin(), 'P');
  if (kept.size() > kLength) kept.resize(kLength);
  return kept;
}

bool ProjectTicketPrefix::isAcceptable(std::string_view prefix) {
  if (prefix.size() < 2 || prefix.size() > 8) return false;
  if (prefix.front() < 'A' || prefix.front() > 'Z') return false;
  for (const char c : prefix) {
    if (!isPrefixCharacter(c)) return false;
  }
  return true;
}

}  // namespace trevix
