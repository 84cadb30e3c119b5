#include "agents/runs/foundation_run_text.h"

#include "agents/runs/foundation_run_context.h"
#include "base/crypto.h"
#include "base/text.h"

namespace trevix {

namespace {

// Runs of characters outside [a-z0-9] (and '-' when `keepHyphens`) become one "-"; hyphens at
// either end are dropped.
std::string branchSlug(std::string_view raw, bool keepHyphens) {
  const std::string lowered = text::toLower(text::trim(raw));
  std::string slug;
  bool inGap = false;
  for (const char c : lowered) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (keepHyphens && c == '-');
    if (kept) {
      if (inGap) slug += '-';
      inGap = false;
      slug += c;
    } else {
      inGap = true;
    }
  }
  if (inGap) slug += '-';
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

}  // namespace

std::string FoundationRunText::branchName(const FoundationRunContext& context) {
  std::string code = branchSlug(context.ticket.code, true);
  if (code.empty()) code = "ticket-" + std::to_string(context.ticket.ticket.number);
  std::string title = branchSlug(context.ticket.ticket.title, false);
  if (title.empty()) title = "work";
  const std::string suffix = "-" + sha256Hex(context.run.id);
  std::string head = code + "-" + title;
  head.resize(std::min(head.size(), kMaximumBranchNameLength - suffix.size()));
  return head + suffix;
}

std::string FoundationRunText::threadName(const FoundationRunContext& context) {
  std::string code = text::trim(context.ticket.code);
  if (code.empty()) code = context.ticket.ticket.id;
  return code + ": " + context.ticket.ticket.title;
}

}  // namespace trevix
