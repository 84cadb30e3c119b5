/*
 * Describes the causing error in the message and keeps that error as the cause.
 */
#include "tickets/actions/ticket_queue_removal_failure.h"

#include "gateway/core/rivu_failures.h"

namespace trevix {

TicketQueueRemovalFailure::TicketQueueRemovalFailure(std::exception_ptr error)
    : Error(kCode, RivuFailures::describe(error), error) {}

}  // namespace trevix
