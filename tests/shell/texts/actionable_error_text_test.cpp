/*
 * Checks how failures, queue reasons and run failure codes turn into the text a user reads.
 * Exceptions are followed all the way to the displayed sentence, while queue reasons and run codes
 * are checked only up to the name of the string they refer to. The tables also hold inputs that
 * nothing matches, which must end in a general text rather than an error.
 */
#include "shell/texts/actionable_error_text.h"

#include "backend/api/backend_error.h"
#include "base/async/timeout.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/host/host_secret_store.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::shown;

// Only the code varies. The fixed message appears in none of the expected texts, so a row fails if
// the backend's own wording is shown to the user.
std::exception_ptr backendError(const std::string& code) {
  return std::make_exception_ptr(BackendError(code, "The backend said no."));
}

// Each row ties an exception to its failure class and to the whole sentence shown. For example,
// "aborted" must be classed as conflict and show the text about a change made while editing. The
// table is kept by hand, so a new failure class is tested only once a row is added for it.
TEST(ActionableErrorTextTest, EveryFailureClassShowsItsOwnText) {
  const struct {
    std::exception_ptr error;
    RivuFailure failure;
    std::string text;
  } cases[] = {
      {backendError("permission-denied"), RivuFailure::permissionDenied,
       "You do not have permission to do this. Check your project access and try again."},
      {backendError("unauthenticated"), RivuFailure::signInRequired,
       "Your session has expired. Sign in again and retry."},
      {backendError("unavailable"), RivuFailure::unavailable,
       "Could not connect. Check your connection and try again."},
      {std::make_exception_ptr(TimedOut(3s)), RivuFailure::timedOut,
       "This is taking longer than expected. Check the current status before trying again."},
      {backendError("aborted"), RivuFailure::conflict,
       "This changed while you were editing it. Review the latest version and try again."},
      {backendError("not-found"), RivuFailure::notFound,
       "This item is no longer available. Refresh and try again."},
      {backendError("invalid-argument"), RivuFailure::invalidInput,
       "Some details could not be saved. Check your entries and try again."},
      // The sign-in gateway's local code for a code that is not six digits.
      {std::make_exception_ptr(RivuEmailOtpGatewayException("invalid_rivu", "Six digits.")),
       RivuFailure::invalidInput,
       "Some details could not be saved. Check your entries and try again."},
      {backendError("resource-exhausted"), RivuFailure::limitReached,
       "Too many requests right now. Wait a moment and try again."},
      {backendError("cancelled"), RivuFailure::cancelled,
       "The operation was cancelled. You can try again."},
      {backendError("failed-precondition"), RivuFailure::invalidState,
       "This action is not available in the current state. Refresh and try again."},
      {std::make_exception_ptr(
           RivuFoundationException("active-ticket-deletion", "delete-ticket", "Still active.")),
       RivuFailure::activeTicketDeletion,
       "This ticket is active and cannot be deleted. Wait until its work and delivery have "
       "stopped, then try again."},
      {backendError("data-loss"), RivuFailure::invalidResponse,
       "Could not confirm the result. Refresh to check its status before trying again."},
      {std::make_exception_ptr(std::runtime_error("The server message stays hidden.")),
       RivuFailure::unknown,
       "Something went wrong. Please try again. If it keeps happening, contact support."},
  };
  for (const auto& c : cases) {
    const std::string name(enumName(c.failure));
    // The string's name must equal the enumerator's name, so renaming one without the other fails
    // here.
    EXPECT_EQ(textRef(ActionableErrorText::reference(c.error)).name(), name);
    // Starting from the failure class or from the exception must lead to the same string, so the
    // two overloads cannot drift apart.
    EXPECT_EQ(ActionableErrorText::reference(c.failure), ActionableErrorText::reference(c.error));
    // Compares the complete text, so a leaked detail such as the runtime_error's message or the
    // three seconds of the timeout would fail the row.
    EXPECT_EQ(shown(ActionableErrorText::readable(c.error)), c.text) << name;
  }
}

// No keyring on the machine is a fault the user mends there: the text says what is missing and
// what to install or start, not the generic failure.
TEST(ActionableErrorTextTest, AMissingKeyringSaysWhatToInstallOrStart) {
  // Built from the shared constant, so the test follows the code if its value changes. The
  // exception's message is not part of the expected text.
  const std::exception_ptr missing = std::make_exception_ptr(
      RivuPlatformFoundationException(kHostKeyringMissingCode, "The user's keyring is missing."));
  EXPECT_EQ(ActionableErrorText::reference(missing), FailureString::keyringMissing);
#ifndef __APPLE__
  // The wording names Linux keyrings, so it is checked only off Apple platforms; the reference
  // above is checked everywhere.
  EXPECT_EQ(shown(ActionableErrorText::readable(missing)),
            "No keyring is running on this computer, and Trevix Rivu keeps its host identity "
            "there. Install or start a keyring that offers the Secret Service (GNOME Keyring or "
            "KWallet), then try again.");
#endif
  // Another keyring failure is still the generic one.
  EXPECT_EQ(ActionableErrorText::reference(std::make_exception_ptr(RivuPlatformFoundationException(
                "keychain_install_identity_read_failed", "Locked."))),
            FailureString::unknown);
}

// A reason must match in full. The row with one trailing space differs from the first row in
// nothing else, yet must fall back to startUnavailable, as must the empty reason.
TEST(ActionableErrorTextTest, QueueReasonsAreComparedAsWholeTexts) {
  const struct {
    std::string reason;
    std::string value;
  } cases[] = {
      {"Queued until an eligible Mac is available.", "FailureString.waitingForMac"},
      {"Queued until a Mac can begin this ticket.", "FailureString.waitingForMac"},
      {"Queued until an available Mac has a free worker.", "FailureString.waitingForWorker"},
      {"Queued until an enabled provider has available usage above its ticket reserve.",
       "FailureString.waitingForProvider"},
      {"Queued until an eligible Mac is available. ", "FailureString.startUnavailable"},
      {"", "FailureString.startUnavailable"},
  };
  for (const auto& c : cases) {
    const StringValue value = ActionableErrorText::startReason(c.reason);
    // Fatal because the next line dereferences the pointer; a null ends the test and the remaining
    // rows do not run.
    ASSERT_NE(value.reference(), nullptr);
    // The quotes around the reason make a trailing space or an empty reason visible in the failure
    // message.
    EXPECT_EQ(value.reference()->toString(), c.value) << '"' << c.reason << '"';
    // These strings take no values, so a parameter appearing here would mean that the reason was
    // being passed through.
    EXPECT_TRUE(value.params().empty());
  }
}

// Codes come in several spellings, with underscores, hyphens or camel case, and each listed one
// must be recognised as written. An unknown, empty or absent code gives ticketStopped.
TEST(ActionableErrorTextTest, RunFailureCodesShowTheirTicketText) {
  const struct {
    // Optional so that a run without any code can be told from one with an empty code, although
    // both expect the same string.
    std::optional<std::string> code;
    std::string value;
  } cases[] = {
      {"worker_outcome_not_ready", "FailureString.ticketIncomplete"},
      {"provider_connection_lost", "FailureString.providerDisconnected"},
      {"permission_denied", "FailureString.permissionDenied"},
      {"deadline-exceeded", "FailureString.timedOut"},
      {"invalidState", "FailureString.invalidState"},
      {"agent_crashed", "FailureString.ticketStopped"},
      {"", "FailureString.ticketStopped"},
      {std::nullopt, "FailureString.ticketStopped"},
  };
  for (const auto& c : cases) {
    const StringValue value = ActionableErrorText::ticketFailure(c.code);
    ASSERT_NE(value.reference(), nullptr);
    // Prints "(absent)" for a missing code, which would otherwise look like the empty one in the
    // output.
    EXPECT_EQ(value.reference()->toString(), c.value) << c.code.value_or("(absent)");
  }
}

}  // namespace
}  // namespace trevix
