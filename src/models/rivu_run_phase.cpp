/*
 * Turns stored text into a run phase, ignoring case and separators so that differently spelled
 * names still match.
 */
#include "models/rivu_run_phase.h"

#include "base/field_reader.h"
#include "base/text.h"

namespace trevix {

template <>
RivuRunPhase fromPersistedValue<RivuRunPhase>(const Value& value) {
  const std::string lowered = text::toLower(text::trim(fields::textFormOf(value)));
  std::string key;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  // Aliases must be written in the reduced form: "Awaiting_Review" arrives here as
  // "awaitingreview".
  if (key == "awaitingreview" || key == "waitingformergeauthorization" || key == "mergereview") {
    return RivuRunPhase::awaitingMergeAuthorization;
  }
  for (RivuRunPhase phase : enumValues<RivuRunPhase>()) {
    if (text::toLower(enumName(phase)) == key) return phase;
  }
  return RivuRunPhase::waitingForHost;
}

}  // namespace trevix
