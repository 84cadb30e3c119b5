/*
 * Converts handoffs to and from stored maps and packs a worker's outcome and transcript into one
 * bounded summary. Packing trims both texts, bounds the outcome first and gives the transcript
 * what room is left, with markers between them. Unpacking finds the same markers and takes a
 * summary without them as outcome alone. Lengths are counted in UTF-16 units, while the strings
 * themselves are UTF-8.
 */
#include "models/rivu_run_handoff.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix {

namespace {

// A line break counts as near when it lies fewer than this many UTF-16 units after the cut; a
// farther one would cost too much text.
constexpr std::size_t kLineStartSearch = 160;

bool isLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

RivuRunHandoff RivuRunHandoff::fromMap(const Value& map) {
  return fromMap(map, ValuePath("handoff"));
}

RivuRunHandoff RivuRunHandoff::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuRunHandoff{
      .summary = r.text("summary"),
      .nextAction = r.text("nextAction"),
      .agentBackend = r.text("agentBackend"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .providerThreadId = r.optionalText("providerThreadId"),
      .currentStep = r.optionalText("currentStep"),
      .workerOutcome = r.optionalText("workerOutcome"),
      .remainingRequirements = r.optionalTextList("remainingRequirements"),
      .requiredDeliveryActionIds = r.optionalTextList("requiredDeliveryActionIds"),
      .assistantMessages = r.optionalRecordList<RivuAssistantMessage>("assistantMessages"),
  };
}

Value RivuRunHandoff::toMap() const {
  return FieldWriter(10)
      .text("summary", summary)
      .text("nextAction", nextAction)
      .text("agentBackend", agentBackend)
      .text("createdAtIso8601", createdAtIso8601)
      .optionalText("providerThreadId", providerThreadId)
      .optionalText("currentStep", currentStep)
      .optionalText("workerOutcome", workerOutcome)
      .textListIfPresent("remainingRequirements", remainingRequirements)
      .textListIfPresent("requiredDeliveryActionIds", requiredDeliveryActionIds)
      .recordListIfPresent("assistantMessages", assistantMessages)
      .take();
}

std::string RivuRunHandoff::boundedTail(std::string_view input, std::int64_t budget) {
  std::string trimmed = text::trim(input);
  // A budget below 1 leaves room for nothing (the plain rule would cut past the end).
  if (budget < 1) return {};
  // The budget is in UTF-16 units, so cutting the UTF-8 bytes directly would miscount and could
  // split a character.
  const std::u16string units = text::toUtf16(trimmed);
  const std::size_t length = units.size();
  const auto b = static_cast<std::size_t>(budget);
  if (b >= length) return trimmed;
  // The ellipsis and line break take two units, so a budget of 1 or 2 could hold no text beside
  // them; the bare end is returned.
  if (b <= 2) return text::utf16Suffix(trimmed, b);
  const std::size_t keep = b - 2;
  // With 10 units and a budget of 6, keep is 4 and cut is 6: two prefix units plus units 6 to 9
  // make 6. The adjustments below only move cut forward, so the result can shrink but not grow.
  std::size_t cut = length - keep;
  const std::size_t lineBreak = units.find(u'\n', cut);
  if (lineBreak != std::u16string::npos && lineBreak - cut < kLineStartSearch) {
    cut = lineBreak + 1;
  }
  // Never start inside a surrogate pair: drop its orphaned second half.
  if (cut < length && cut > 0 && isLowSurrogate(units[cut])) ++cut;
  std::string kept = text::fromUtf16(std::u16string_view(units).substr(cut));
  return "\u2026\n" + kept;
}

std::string RivuRunHandoff::encodeWorkerSummary(std::string_view outcome,
                                                std::string_view transcript) {
  const std::string o = text::trim(outcome);
  const std::string w = text::trim(transcript);
  // Without a transcript no markers are written, and the outcome may use the whole budget.
  if (w.empty()) return boundedTail(o, kSummaryBudget);
  const std::string boundedOutcome = boundedTail(o, 1166);
  // The markers are ASCII, so their byte sizes equal their UTF-16 lengths. They take 34 and 32
  // units, so an outcome of 1166 units leaves 3500 - 34 - 32 - 1166 = 2268 for the transcript.
  const auto room = kSummaryBudget - static_cast<std::int64_t>(kSessionMarker.size()) -
                    static_cast<std::int64_t>(kOutcomeMarker.size()) -
                    static_cast<std::int64_t>(text::utf16Length(boundedOutcome));
  if (room < 120) return boundedOutcome;
  std::string packed(kSessionMarker);
  packed += boundedTail(w, room);
  packed += kOutcomeMarker;
  packed += boundedOutcome;
  return packed;
}

RivuRunHandoff::WorkerSummary RivuRunHandoff::decodeWorkerSummary(std::string_view summary) {
  if (summary.starts_with(kSessionMarker)) {
    // Searching from the end keeps an outcome marker quoted in the transcript as part of the
    // transcript.
    const std::size_t outcomeAt = summary.rfind(kOutcomeMarker);
    // The session marker ends with the line break that the outcome marker begins with, so a match
    // could overlap it at 33. The check rejects that, as the unsigned length below would wrap
    // around.
    if (outcomeAt != std::string_view::npos && outcomeAt >= kSessionMarker.size()) {
      return WorkerSummary{
          .outcome = text::trim(summary.substr(outcomeAt + kOutcomeMarker.size())),
          .workTranscript =
              text::trim(summary.substr(kSessionMarker.size(), outcomeAt - kSessionMarker.size())),
      };
    }
  }
  return WorkerSummary{.outcome = text::trim(summary), .workTranscript = {}};
}

}  // namespace trevix
