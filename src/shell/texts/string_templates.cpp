/*
 * Fills a template in one pass per parameter, building each pass's result in a fresh string.
 */
#include "shell/texts/string_templates.h"

#include "quilm/text/string_value.h"

namespace trevix {

std::string StringTemplates::interpolate(std::string_view templateText,
                                         const StringParams& params) {
  std::string current(templateText);
  for (const auto& [name, value] : params) {
    const std::string placeholder = "{" + name + "}";
    if (current.find(placeholder) == std::string::npos) continue;
    const std::string replacement = value.text();
    std::string next;
    std::size_t from = 0;
    // The search goes on in the old text behind the placeholder, so an inserted value isn't
    // rescanned in its own pass: a = "{a}" turns "{a}!" into "{a}!" and ends.
    for (std::size_t at = current.find(placeholder); at != std::string::npos;
         at = current.find(placeholder, from)) {
      next.append(current, from, at - from);
      next += replacement;
      from = at + placeholder.size();
    }
    next.append(current, from);
    current = std::move(next);
  }
  return current;
}

}  // namespace trevix
