/*
 * Turns a caught failure into text in two ways: a readable sentence for members, and a more
 * literal quotation for the run's own texts. Gateway failures go through a sentence builder that
 * names the failed step from the operation label, then adds the failure's own message if it reads
 * well, else a fixed explanation of the code, else the code itself. Two constant tables supply the
 * wording, and a missing entry has a fallback. The text bounding helper that other run code uses
 * is defined here too.
 */
#include "agents/runs/foundation_failure_text.h"

#include "agents/runs/foundation_run_text.h"
#include "agents/turns/display_errors.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <array>
#include <utility>

namespace trevix {
namespace {

using FailureTextPair = std::pair<std::string_view, std::string_view>;

// Keys must equal the gateway's status codes exactly. Each text is a complete sentence because it
// is appended as it stands.
constexpr std::array<FailureTextPair, 11> kFailureCodeExplanations{{
    {"unauthorized",
     "The service refused this Mac permission for that step, which usually means the deployed "
     "security rules are behind the deployed functions."},
    {"permission-denied", "The service refused this Mac permission for that step."},
    {"already-exists",
     "A record from an earlier attempt still holds that identity, so the retry could not take "
     "it."},
    {"failed-precondition", "The service found this run in a state that does not allow that step."},
    {"aborted", "Another change landed first, so the attempt was abandoned."},
    {"not-found", "The record it needed no longer exists."},
    {"data-loss", "The service returned an incomplete result."},
    {"resource-exhausted", "The service is over its limit for that step."},
    {"unavailable", "The service could not be reached."},
    {"deadline-exceeded", "The step took longer than its allowed time."},
    {"invalid-argument", "The service rejected the values sent with that step."},
}};

// Each phrase has to fit after "could not" and carry no full stop, since the sentence builder adds
// both.
constexpr std::array<FailureTextPair, 13> kFailureOperationDescriptions{{
    {"upload-run-evidence", "upload the Preview proof for this candidate"},
    {"reserve-run-evidence-upload", "reserve the upload for the Preview proof"},
    {"finalize-run-evidence-upload", "record the uploaded Preview proof"},
    {"record-candidate-validation", "record the candidate check results"},
    {"prepare-run-integration", "prepare this candidate for integration"},
    {"complete-local-run", "finish integrating this candidate"},
    {"record-local-run-integration", "record the completed integration"},
    {"prepare-local-run-integration", "prepare the local integration"},
    {"renew-run-lease", "keep its claim on this run"},
    {"checkpoint-run", "save a checkpoint of the source changes"},
    {"fail-run", "record this run as failed"},
    {"queue-ticket", "queue this ticket"},
    {"claim-project-conversation-turn", "start the next conversation turn"},
}};

template <std::size_t N>
std::optional<std::string_view> failureTextLookup(const std::array<FailureTextPair, N>& table,
                                                  std::string_view key) {
  // A linear scan with an exact, case-sensitive match. The returned view points at string
  // literals, so it outlives the call.
  const auto found = std::find_if(table.begin(), table.end(),
                                  [key](const FailureTextPair& row) { return row.first == key; });
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// A host action's generic refusal says nothing a member can act on.
constexpr std::string_view kGenericHostRefusal =
    "Trevix Rivu could not coordinate this host action.";

}  // namespace

// The error must not be null here, because it is rethrown without a check. A state error is the
// one type handled locally; the rest leave the try block and go to the shared display function.
std::string FoundationFailureText::displayText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PlatformStateError& failure) {
    return "Bad state: " + failure.message();
  } catch (...) {
  }
  return trevix::displayText(error);
}

std::string FoundationFailureText::readable(const std::exception_ptr& error) {
  try {
    // Handlers are tried from the top, so the gateway types stand ahead of Error, which would
    // otherwise take any failure derived from it. A null error skips the throw and ends at
    // "Unknown error."
    if (error) std::rethrow_exception(error);
  } catch (const RivuPlatformFoundationException& failure) {
    return failure.message();
  } catch (const RivuHostGatewayException& failure) {
    return sentence(failure.code(), failure.operation(), failure.message());
  } catch (const RivuFoundationException& failure) {
    return sentence(failure.code(), failure.operation(), failure.message());
  } catch (const Error& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
  }
  return "Unknown error.";
}

// For code "aborted", operation "renew-run-lease" and an empty message, the result is "Trevix Rivu
// could not keep its claim on this run. Another change landed first, so the attempt was
// abandoned."
std::string FoundationFailureText::sentence(std::string_view code, std::string_view operation,
                                            std::string_view message) {
  std::string result = "Trevix Rivu could not " + describe(operation) + ".";
  std::optional<std::string> tail = explanation(message);
  // The failure's own message wins over the table, being more specific than a text per code.
  if (!tail) {
    if (const auto known = failureTextLookup(kFailureCodeExplanations, code)) {
      tail = std::string(*known);
    }
  }
  if (tail) return result + " " + *tail;
  return result + " (Reported as \"" + std::string(code) + "\".)";
}

std::optional<std::string> FoundationFailureText::explanation(std::string_view message) {
  std::string trimmed = text::trim(message);
  const std::size_t length = text::utf16Length(trimmed);
  // The limit is measured before a full stop is added, so a 400-unit message can come back with
  // 401. The empty case must return here because front() and back() are read below.
  if (length == 0 || length > kMaximumExplanationLength) return std::nullopt;
  for (const std::string_view marker : {"Exception", "Error:", "#0"}) {
    if (trimmed.find(marker) != std::string::npos) return std::nullopt;
  }
  if (trimmed == kGenericHostRefusal) return std::nullopt;
  // Only an ASCII capital passes, which also turns away text opening with a brace, a quote or a
  // digit.
  if (trimmed.front() < 'A' || trimmed.front() > 'Z') return std::nullopt;
  if (trimmed.back() != '.') trimmed += '.';
  return trimmed;
}

std::string FoundationFailureText::describe(std::string_view operation) {
  if (const auto known = failureTextLookup(kFailureOperationDescriptions, operation)) {
    return std::string(*known);
  }
  // An unlisted label still gives words: "archive-run" becomes "archive run".
  std::string words(operation);
  std::replace(words.begin(), words.end(), '-', ' ');
  return words;
}

std::string FoundationRunText::bounded(std::string_view text, std::size_t bound) {
  // The second trim removes a space left at the end when the cut falls just after a word.
  return text::trim(text::utf16Prefix(text::trim(text), bound));
}

}  // namespace trevix
