/*
 * Turns the project's execution mode, the jobs and some of the tickets into one JSON text that can
 * be compared as a string. Sorting by id first makes lists of distinct ids give the same text in
 * whatever order they arrive.
 */
#include "tickets/presentation/ticket_activity.h"

#include "base/text.h"
#include "base/value.h"
#include "models/rivu_run_phase.h"

#include <algorithm>

namespace trevix {

std::string TicketActivity::signature(const std::vector<RivuJob>& jobs,
                                      const std::optional<RivuProject>& project,
                                      const std::vector<RivuTicket>& tickets) {
  const auto byId = [](const auto* a, const auto* b) {
    return text::compareUtf16(a->id, b->id) < 0;
  };
  std::vector<const RivuTicket*> kept;
  for (const RivuTicket& ticket : tickets) {
    // A change that touches only tickets of other statuses leaves the text as it was. The pointers
    // refer to the caller's vector, so sorting them neither copies records nor reorders the
    // caller's list.
    if (ticket.status == RivuTicketStatus::planned || ticket.status == RivuTicketStatus::cancelled)
      kept.push_back(&ticket);
  }
  std::stable_sort(kept.begin(), kept.end(), byId);
  std::vector<const RivuJob*> sortedJobs;
  for (const RivuJob& job : jobs) sortedJobs.push_back(&job);
  std::stable_sort(sortedJobs.begin(), sortedJobs.end(), byId);

  Value encodedTickets = Value::array();
  for (const RivuTicket* ticket : kept) encodedTickets.push_back(ticket->toMap());
  Value encodedJobs = Value::array();
  for (const RivuJob* job : sortedJobs) encodedJobs.push_back(job->toMap());
  Value signature = Value::object();
  signature["tickets"] = std::move(encodedTickets);
  signature["executionMode"] =
      project ? Value(std::string(enumName(project->executionMode))) : Value(nullptr);
  signature["jobs"] = std::move(encodedJobs);
  return toJson(signature);
}

}  // namespace trevix
