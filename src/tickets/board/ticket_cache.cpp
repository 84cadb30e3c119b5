/*
 * Writes one project's board state as a Value for the client cache and reads it back. encode first
 * picks the tickets, a limited number for each section, and then keeps the entries, jobs and
 * review items that belong to them. decode filters again, so stored records of another project, of
 * an unknown ticket or of a prediction are left out. Board entries are stored without their ticket
 * and review item, and decodeBoardEntries joins them again from the decoded lists.
 */
#include "tickets/board/ticket_cache.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "models/rivu_job_selection.h"
#include "tickets/board/ticket_board_windows.h"

#include <map>
#include <unordered_set>

namespace trevix {
namespace {

constexpr std::string_view kPredictedTicketPrefix = "predicted-";
// Needed beside the ticket prefix, since an id such as job-predicted-7 does not start with
// predicted-.
constexpr std::string_view kPredictedJobPrefix = "job-predicted-";
constexpr std::string_view kPredictedJobStatus = "optimistic_v1";
// With 20 tickets in each of six sections this is 120; decode applies it to the list as a whole.
constexpr std::size_t kCachedTicketLimit = 6 * TicketCache::kTicketsPerSection;

// The board order outranks the status, as in TicketBoardWindows::seed, so a ticket counts towards
// the section it would be seeded into.
RivuTicketBoardSection cachedSectionOf(const RivuTicket& ticket,
                                       const std::optional<TicketBoardEntries>& entries) {
  if (entries) {
    if (const auto it = entries->find(ticket.id); it != entries->end()) {
      if (auto section = RivuSurfaceProjectionValues::sectionForOrder(it->second.boardOrder)) {
        return *section;
      }
    }
  }
  return TicketBoardWindows::sectionForStatus(ticket.status);
}

Value cachedEntryMap(const RivuTicketBoardEntry& entry) {
  FieldWriter w(4);
  w.text("boardOrder", entry.boardOrder);
  w.integer("boardSequence", entry.boardSequence);
  w.optionalText("currentRunId", entry.currentRunId);
  if (entry.usageSummary) {
    w.value("usageSummary", entry.usageSummary->toMap());
  } else {
    w.null("usageSummary");
  }
  return w.take();
}

// The object elements of a list decoded in order; `keep` sees each raw element first. An absent
// list is empty; a value that is not a list fails the decode.
template <typename T, typename Keep>
std::vector<T> cachedListOf(const FieldReader& r, std::string_view key, Keep keep) {
  const Value& list = r.value(key);
  if (list.is_null()) return {};
  if (!list.is_array()) return r.recordList<T>(key);  // fails with the reader's message
  const ValuePath listPath = r.path().child(key);
  std::vector<T> records;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object() || !keep(list[i])) continue;
    // The path keeps the position in the stored list, so when element 0 is skipped, an error in
    // the next one still names index 1.
    records.push_back(T::fromMap(list[i], listPath.index(i)));
  }
  return records;
}

// Tests the raw map, so cachedListOf can skip a predicted job before RivuJob::fromMap has to read
// it.
bool isPredictedJobMap(const Value& map) {
  const auto it = map.find("status");
  return it != map.end() && it->is_string() && it->get<std::string>() == kPredictedJobStatus;
}

}  // namespace

bool TicketCache::isDurableCachedTicket(const RivuTicket& ticket) {
  return !ticket.id.starts_with(kPredictedTicketPrefix);
}

// One sign is enough: a job with an ordinary id is still left out when its ticket id starts with
// predicted-, or when its stored status marks it as a prediction.
bool TicketCache::isDurableCachedJob(const RivuJob& job) {
  return !job.id.starts_with(kPredictedJobPrefix) &&
         !job.ticketId.starts_with(kPredictedTicketPrefix) &&
         job.rawStoredStatus != kPredictedJobStatus;
}

// Goes through the tickets in the state's order, so the first 20 of each section stay. Predicted
// tickets are passed over before counting and take no place: 25 queued and 3 planned durable
// tickets give 23.
std::vector<RivuTicket> TicketCache::boundedTickets(const TicketCollectionState& state) {
  std::map<RivuTicketBoardSection, std::size_t> perSection;
  std::vector<RivuTicket> included;
  for (const RivuTicket& ticket : state.tickets()) {
    if (!isDurableCachedTicket(ticket)) continue;
    std::size_t& count = perSection[cachedSectionOf(ticket, state.boardEntriesByTicketId())];
    if (count >= kTicketsPerSection) continue;
    ++count;
    included.push_back(ticket);
  }
  return included;
}

Value TicketCache::encode(const TicketCollectionState& state, bool hasSnapshot) {
  const std::vector<RivuTicket> tickets = boundedTickets(state);
  std::unordered_set<std::string> included;
  for (const RivuTicket& ticket : tickets) included.insert(ticket.id);

  Value entries = Value::object();
  if (const auto& boardEntries = state.boardEntriesByTicketId()) {
    for (const auto& [ticketId, entry] : *boardEntries) {
      if (included.contains(ticketId)) entries[ticketId] = cachedEntryMap(entry);
    }
  }
  std::vector<RivuJob> jobs;
  const std::vector<RivuJob> projectJobs = state.selectedProjectJobs();
  for (const RivuJob& job : projectJobs) {
    if (included.contains(job.ticketId) && isDurableCachedJob(job)) jobs.push_back(job);
  }
  std::vector<RivuReviewItem> reviewItems;
  for (const RivuReviewItem& item : state.reviewItems()) {
    if (included.contains(item.ticketId)) reviewItems.push_back(item);
  }
  // Chosen from all jobs of the project, not just those written, so the ticket and prediction
  // tests are repeated below; a choice that fails them is written as null, not replaced by another
  // job.
  const std::optional<RivuJob> activeJob = RivuJobSelection::select(projectJobs);

  FieldWriter w(7);
  w.flag("ticketBoardHasSnapshot", hasSnapshot);
  w.recordList("epics", state.epics());
  w.recordList("tickets", tickets);
  w.value("ticketBoardEntries", std::move(entries));
  w.recordList("jobs", jobs);
  if (activeJob && included.contains(activeJob->ticketId) && isDurableCachedJob(*activeJob)) {
    w.value("activeJob", activeJob->toMap());
  } else {
    w.null("activeJob");
  }
  w.recordList("reviewItems", reviewItems);
  return w.take();
}

TicketCollectionState TicketCache::decode(const Value& board, const std::string& projectId) {
  const FieldReader r(board, ValuePath("ticketBoard"));
  std::optional<RivuJob> activeJob;
  // Decoded here but judged further down, once the ids of the kept tickets are known.
  if (const Value& active = r.value("activeJob"); active.is_object()) {
    activeJob = RivuJob::fromMap(active, r.path().child("activeJob"));
  }

  std::vector<RivuTicket> tickets;
  std::unordered_set<std::string> ticketIds;
  for (RivuTicket& ticket :
       cachedListOf<RivuTicket>(r, "tickets", [](const Value&) { return true; })) {
    // Filtering comes before the limit, so foreign tickets take no place. cachedListOf has decoded
    // the whole list by now, so a malformed ticket beyond the limit still fails the decode.
    if (ticket.projectId != projectId || !isDurableCachedTicket(ticket)) continue;
    if (tickets.size() >= kCachedTicketLimit) break;
    ticketIds.insert(ticket.id);
    tickets.push_back(std::move(ticket));
  }
  const auto any = [](const Value&) { return true; };
  std::vector<RivuReviewItem> reviewItems;
  for (RivuReviewItem& item : cachedListOf<RivuReviewItem>(r, "reviewItems", any)) {
    if (item.projectId == projectId && ticketIds.contains(item.ticketId)) {
      reviewItems.push_back(std::move(item));
    }
  }
  std::vector<RivuEpic> epics;
  for (RivuEpic& epic : cachedListOf<RivuEpic>(r, "epics", any)) {
    if (epic.projectId == projectId) epics.push_back(std::move(epic));
  }
  std::vector<RivuJob> jobs;
  for (RivuJob& job :
       cachedListOf<RivuJob>(r, "jobs", [](const Value& map) { return !isPredictedJobMap(map); })) {
    if (job.projectId == projectId && ticketIds.contains(job.ticketId) && isDurableCachedJob(job)) {
      jobs.push_back(std::move(job));
    }
  }
  // Must come before the constructor call below, which moves `tickets` and `reviewItems` away. The
  // result may be empty but is still present, unlike the absent entries of a newly made state.
  TicketBoardEntries entries = decodeBoardEntries(board, reviewItems, tickets);
  if (activeJob && (activeJob->projectId != projectId || !ticketIds.contains(activeJob->ticketId) ||
                    !isDurableCachedJob(*activeJob) || isPredictedJobMap(r.value("activeJob")))) {
    activeJob.reset();
  }
  return TicketCollectionState(projectId, std::move(epics), std::move(tickets), std::move(jobs),
                               std::move(reviewItems), std::move(activeJob), std::move(entries));
}

TicketBoardEntries TicketCache::decodeBoardEntries(const Value& board,
                                                   const std::vector<RivuReviewItem>& reviewItems,
                                                   const std::vector<RivuTicket>& tickets) {
  TicketBoardEntries result;
  const FieldReader r(board, ValuePath("ticketBoard"));
  const Value& entries = r.value("ticketBoardEntries");
  // Unlike a wrongly typed list, this gives no entries instead of failing, and the tickets still
  // load.
  if (!entries.is_object()) return result;
  const ValuePath entriesPath = r.path().child("ticketBoardEntries");
  // Driven by the kept tickets, so stored entries of other tickets are ignored, and a ticket whose
  // entry is missing or not an object gets none.
  for (const RivuTicket& ticket : tickets) {
    const auto it = entries.find(ticket.id);
    if (it == entries.end() || !it->is_object()) continue;
    const FieldReader e(*it, entriesPath.child(ticket.id));
    RivuTicketBoardEntry entry{
        .ticket = ticket,
        .boardOrder = e.text("boardOrder"),
        .boardSequence = e.number("boardSequence"),
        .currentRunId = e.optionalText("currentRunId"),
    };
    if (const auto summary = e.nested<RivuUsageSummary>("usageSummary")) {
      entry.usageSummary = *summary;
    }
    for (const RivuReviewItem& item : reviewItems) {
      if (item.ticketId == ticket.id) {
        entry.reviewItem = item;
        break;
      }
    }
    result.emplace(ticket.id, std::move(entry));
  }
  return result;
}

}  // namespace trevix
