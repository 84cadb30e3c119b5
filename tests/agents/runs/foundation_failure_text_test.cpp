/*
 * Pins the wording people see when a run fails. Gateway errors become a sentence naming the step,
 * followed by either the error's own message or a phrase for its code, while other errors give
 * their own text. The other tests take the pieces alone: which messages may serve as an
 * explanation, how operation labels become phrases, and how long texts are trimmed and cut.
 * Strings are compared exactly, so a change of wording has to be made here as well.
 */
#include "agents/runs/foundation_failure_text.h"

#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_text.h"
#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_failure_text_test {

TEST(FoundationFailureTextTest, GatewayFailuresReadAsSentencesOfTheStepAndItsCause) {
  struct SentenceCase {
    const char* label;
    std::exception_ptr error;
    std::string expected;
  };
  // It begins with a capital, so the first letter alone does not qualify a message; the rest of
  // the text has to rule this one out and send the case back to its code.
  const std::string trace = "Error: internal\n#0 handler (functions/index.js:12)";
  // After the step, a known code adds its phrase, and a code without one is quoted: "lease_stale"
  // and "internal" both end as (Reported as "..."). The step "complete-run" has no phrase of its
  // own either, so it reads "complete run".
  const std::vector<SentenceCase> cases = {
      {"a bare status is explained by its code",
       std::make_exception_ptr(RivuFoundationException("unavailable", "renew-run-lease", "internal")),
       "Trevix Rivu could not keep its claim on this run. The service could not be reached."},
      {"a readable message explains itself, with a full stop added",
       std::make_exception_ptr(RivuHostGatewayException(
           "failed-precondition", "checkpoint-run", "  The lease moved to another Mac  ")),
       "Trevix Rivu could not save a checkpoint of the source changes. The lease moved to "
       "another Mac."},
      {"a stack trace falls back to the code",
       std::make_exception_ptr(RivuFoundationException("permission-denied", "fail-run", trace)),
       "Trevix Rivu could not record this run as failed. The service refused this Mac permission "
       "for that step."},
      {"a structured dump with an unknown code is reported as such",
       std::make_exception_ptr(
           RivuHostGatewayException("lease_stale", "complete-run", "[{\"fence\":3}]")),
       "Trevix Rivu could not complete run. (Reported as \"lease_stale\".)"},
      {"a lower-case message never explains",
       std::make_exception_ptr(RivuFoundationException("aborted", "queue-ticket", "conflict")),
       "Trevix Rivu could not queue this ticket. Another change landed first, so the attempt was "
       "abandoned."},
      {"the generic host refusal is no explanation",
       std::make_exception_ptr(RivuHostGatewayException(
           "internal", "prepare-run-integration",
           "Trevix Rivu could not coordinate this host action.")),
       "Trevix Rivu could not prepare this candidate for integration. (Reported as "
       "\"internal\".)"},
      {"the host layer's own sentence stands as it is",
       std::make_exception_ptr(RivuPlatformFoundationException(
           "attached_main_sync_pending", "The attached folder is catching up.")),
       "The attached folder is catching up."},
      {"another error gives its message",
       std::make_exception_ptr(Error("invalid_state", "The run is not prepared.")),
       "The run is not prepared."},
      {"a standard exception gives its text", std::make_exception_ptr(std::runtime_error("boom")),
       "boom"},
      {"anything unnamed", std::make_exception_ptr(42), "Unknown error."},
  };
  for (const SentenceCase& sentenceCase : cases) {
    SCOPED_TRACE(sentenceCase.label);
    // The last case throws an int, which does not derive from std::exception, so it needs a
    // catch-all to reach "Unknown error."
    EXPECT_EQ(FoundationFailureText::readable(sentenceCase.error), sentenceCase.expected);
    // The run's failure carries the same sentence.
    EXPECT_EQ(FoundationRunFailure::of(sentenceCase.error, false).message, sentenceCase.expected);
  }
}

TEST(FoundationFailureTextTest, OnlyShortCapitalisedPlainSentencesExplain) {
  struct ExplanationCase {
    std::string message;
    std::optional<std::string> expected;
  };
  // One capital and 398 letters make 399 units, so a row lands on either side of the limit by
  // adding one or two characters.
  const std::string capital399 = "A" + std::string(398, 'a');
  // A refused message gives nullopt, which leaves the caller to fall back on the code. The word
  // "RangeException" or a "#0" inside an otherwise good sentence is enough to refuse it, and so is
  // a capital outside ASCII such as Ü.
  const std::vector<ExplanationCase> cases = {
      {capital399 + ".", capital399 + "."},  // exactly 400 units
      {capital399 + "a.", std::nullopt},     // 401
      {capital399 + "a", capital399 + "a."},  // the bound is on the message, not the sentence
      {"   ", std::nullopt},
      {"Quota reached", "Quota reached."},
      {"quota reached.", std::nullopt},
      {"{\"code\":1}", std::nullopt},
      {"Raised RangeException here.", std::nullopt},
      {"Unhandled at #0.", std::nullopt},
      {"Ünïcode first letter.", std::nullopt},
  };
  for (const ExplanationCase& explanationCase : cases) {
    SCOPED_TRACE(explanationCase.message.substr(0, 40));
    EXPECT_EQ(FoundationFailureText::explanation(explanationCase.message),
              explanationCase.expected);
  }
}

TEST(FoundationFailureTextTest, UnknownOperationLabelsReadWithBlanksForHyphens) {
  EXPECT_EQ(FoundationFailureText::describe("upload-run-evidence"),
            "upload the Preview proof for this candidate");
  // This label has no fixed phrase, so its hyphens simply become blanks; the empty label stays
  // empty.
  EXPECT_EQ(FoundationFailureText::describe("release-run-lease"), "release run lease");
  EXPECT_EQ(FoundationFailureText::describe(""), "");
}

TEST(FoundationFailureTextTest, RunTextsAreTrimmedAndCutAtTheirBoundInUtf16Units) {
  struct BoundCase {
    std::string text;
    std::size_t bound;
    std::string expected;
  };
  const std::string x899(899, 'x');
  const std::string x4000(4000, 'x');
  // With 899 x's and "  tail", the cut at 900 keeps one blank, which is then trimmed to leave 899.
  // The emoji takes units 900 and 901, so it is dropped whole. The two é's bring the text to
  // exactly 130 units and stay, although UTF-8 needs 132 bytes for it.
  const std::vector<BoundCase> cases = {
      {"  fits \n", 900, "fits"},
      {x4000, 3500, std::string(3500, 'x')},
      {x899 + "  tail", 900, x899},                 // the cut ends in blanks
      {x899 + "\U0001F600", 900, x899},             // never half a surrogate pair
      {std::string(128, 'y') + "\u00e9\u00e9", 130, std::string(128, 'y') + "\u00e9\u00e9"},
      {"", 256, ""},
  };
  for (const BoundCase& boundCase : cases) {
    SCOPED_TRACE(boundCase.bound);
    EXPECT_EQ(FoundationRunText::bounded(boundCase.text, boundCase.bound), boundCase.expected);
  }
}

}  // namespace foundation_failure_text_test
}  // namespace trevix
