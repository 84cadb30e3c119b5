#pragma once

// The ticket board's read models, written by the backend in the same commit as the ticket change
// that causes them: one card per ticket (the ticket's fields, its section, its order key there,
// the sequence of its last change and its search words), a rolling log of the last 128 board
// events, and the host work entry of a ticket that waits for or runs on a host. Works through
// the handler's ServerContext; one instance per handler call.

#include "base/value.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ServerContext;

namespace foundation {

// The board's sections in order: a card's order key is its section's index, "#", then a suffix
// that orders the cards within the section as text.
inline constexpr std::array<std::string_view, 6> kBoardSections = {
    "active", "review", "queued", "planned", "completed", "errors"};
inline constexpr std::size_t kBoardEventWindow = 128;

// The index of a section, or -1.
int boardSectionIndex(std::string_view section);
// The index followed by "#".
std::string boardSectionStart(std::string_view section);
// A suffix that sorts after `lower` (empty: the section's start) and before `upper` (none: no
// bound), over the digits and lower-case letters; never ends in "0", so one always fits between.
// `upper` must sort after `lower`.
std::string orderSuffixBetween(std::string_view lower, std::optional<std::string_view> upper);
// The distinct lower-case runs of Unicode letters and digits, in first-seen order.
std::vector<std::string> searchWords(std::string_view text);

// What a project's drawer rows show after a change of `ticket` (its new state): working while a
// ticket is active or in review, blocked when the changed ticket's run is paused, queued while
// one waits for a host, else the outcome of the changed ticket (complete, failed) or idle.
std::string projectActivityState(ServerContext& context, const std::string& organizationId,
                                 const std::string& projectId, const Value& ticket);
// Sets the activity and its time on the drawer rows of the project's active members and the
// project's recent activity time.
void recordProjectActivity(ServerContext& context, const std::string& organizationId,
                           const std::string& projectId, const Value& ticket);

class BoardProjection {
 public:
  BoardProjection(ServerContext& context, std::string organizationId, std::string projectId);

  // The card of a ticket in the section of its "state": where it stands when the section is the
  // same, else last in planned and queued (first come, first served) and first elsewhere.
  void place(const Value& ticket);
  // Moves the card within its section between two of its neighbours (either may be absent; with
  // neither it goes first) and returns the ticket with its new rank. Throws
  // "failed-precondition" when a neighbour is elsewhere or the two are out of order.
  Value move(Value ticket, const std::optional<std::string>& afterTicketId,
             const std::optional<std::string>& beforeTicketId);
  void remove(const std::string& ticketId);
  // The usage of the ticket's run `runId` on its card, while the card shows that run; a later
  // change of the card keeps it until the ticket moves on to another run.
  void setUsageSummary(const std::string& ticketId, const std::string& runId,
                       const Value& summary);

  void setHostWork(const Value& ticket, const Value& run);
  void removeHostWork(const std::string& ticketId);

 private:
  std::optional<Value> card(const std::string& ticketId);
  std::optional<Value> edgeCard(const std::string& section, bool last);
  void writeCard(Value ticket, const std::string& section, const std::string& boardOrder);
  void recordEvent(const std::string& ticketId, bool removed, const std::string& boardOrder);

  // The edges this instance placed cards at: its own writes are not visible to its reads.
  std::map<std::string, std::string> m_firstPlaced;
  std::map<std::string, std::string> m_lastPlaced;
  ServerContext& m_context;
  std::string m_organizationId;
  std::string m_projectId;
  std::optional<std::int64_t> m_sequence;
};

}  // namespace foundation
}  // namespace trevix
