/*
 * Pairs localized message keys with their arguments for the ticket views. Errors arrive as
 * exception pointers and become readable text before they are inserted; only the ticket action
 * error first looks at the exception's type to choose its message.
 */
#include "tickets/presentation/work_string_utils.h"

#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"
#include "tickets/actions/ticket_queue_removal_failure.h"

namespace trevix {

StringValue WorkStringUtils::ticketActionError(const std::exception_ptr& error,
                                               std::string ticketLabel) {
  try {
    // std::rethrow_exception must not get a null pointer, so a null error skips the handlers and
    // takes the general message below.
    if (error) std::rethrow_exception(error);
  } catch (const TicketQueueRemovalFailure& removal) {
    // Shows the error carried inside the removal failure, not the wrapper itself.
    return localized(FailureString::queueRemovalFailed,
                     {{"ticketLabel", std::move(ticketLabel)},
                      {"error", ActionableErrorText::readable(removal.error())}});
  } catch (...) {
  }
  // Reached for a null error and for exceptions of other types; ticketLabel is still intact here,
  // since the only handler that moves it also returns.
  return localized(AppString::ticketActionError, {{"ticketLabel", std::move(ticketLabel)},
                                                  {"error", ActionableErrorText::readable(error)}});
}

StringValue WorkStringUtils::ticketDetailsMetadata(StringValue status, std::string ticketLabel) {
  return localized(ModalString::ticketDetailsMetadata,
                   {{"ticketLabel", std::move(ticketLabel)}, {"status", std::move(status)}});
}

StringValue WorkStringUtils::subjectiveCalls(std::int64_t count) {
  return localized(AppString::subjectiveCalls, {{"count", count}});
}

StringValue WorkStringUtils::completedDeleteError(const std::exception_ptr& error) {
  return localized(AppString::completedDeleteError,
                   {{"error", ActionableErrorText::readable(error)}});
}

StringValue WorkStringUtils::queueAllPlannedError(const std::exception_ptr& error) {
  return localized(AppString::queueAllPlannedError,
                   {{"error", ActionableErrorText::readable(error)}});
}

}  // namespace trevix
