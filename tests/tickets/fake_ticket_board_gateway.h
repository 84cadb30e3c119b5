/*
 * Ticket commands all pass through the private coroutine command, which records the call, waits at
 * a gate of that name if there is one, and then throws the next scripted failure. Board reads go
 * to the board fake, and saving the cached board has its own count, gate and failures. Commands
 * are only recorded: they change no card and no job, so a test that wants their effect on the
 * backend must put and publish it itself.
 */
#pragma once

// The ticket board's gateway held in memory: the board projection of one fake, a jobs stream per
// project, the ticket commands recorded (and held at a gate or failed where a test asks), the
// account's proposal actions and the cached boards.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/error.h"
#include "fake_board_projection.h"
#include "tickets/actions/ticket_board_gateway.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trevix::board_test {

class FakeProposalActions final : public TicketProposalActions {
 public:
  std::vector<RivuProposalAction> actions() const override { return listed; }
  bool isAcknowledged(const RivuProposalAction& action) const override {
    return acknowledged.contains(action.requestId);
  }
  bool isCurrent() const override { return current; }
  // Setting the fields below tells listeners nothing; a test calls this afterwards.
  void change() { notifyListeners(); }

  std::vector<RivuProposalAction> listed;
  std::set<std::string> acknowledged;
  bool current = true;
};

class FakeTicketBoardGateway final : public TicketBoardGateway {
 public:
  // One command as the gateway saw it: its name ("queue", "start", "remove", "delete", "pause",
  // "resume", "cancel", "merge", "reorder", "update") and the ticket or job id.
  struct Command {
    std::string name;
    // The job's id for "remove", "pause", "resume", "cancel" and "merge", the ticket's id for the
    // others.
    std::string id;
    friend bool operator==(const Command&, const Command&) = default;
  };

  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) override {
    return board->observeTicketBoardEvents(std::move(projectId));
  }
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) override {
    return board->readTicketBoardEntries(std::move(projectId), std::move(ticketIds));
  }
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::string projectId, RivuTicketBoardSection section,
      std::optional<std::string> afterBoardOrder) override {
    return board->loadTicketBoardSectionPage(std::move(projectId), section,
                                             std::move(afterBoardOrder));
  }

  Stream<std::vector<RivuJob>> observeJobs(std::string projectId) override {
    return jobsOf(projectId).stream();
  }
  // Answers that there is no such ticket, whatever is asked for, even when the board holds a card
  // for it.
  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string, std::string) override {
    co_return std::nullopt;
  }
  // Accepts the ticket as sent.
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) override {
    // Stored ahead of the command, so the sent ticket can be checked while "update" is held or
    // after it failed.
    updatedTickets.push_back(ticket);
    co_await command("update", ticket.id);
    co_return ticket;
  }
  // The job as passed.
  QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job) override {
    jobReads.push_back(job.id);
    co_return job;
  }
  QCoro::Task<void> queueTicket(RivuTicket ticket, bool startImmediately) override {
    // The two ways of queueing get separate names, so a test can hold or fail one without the
    // other.
    return command(startImmediately ? "start" : "queue", ticket.id);
  }
  QCoro::Task<void> removeQueuedTicket(RivuJob job) override { return command("remove", job.id); }
  QCoro::Task<void> deleteTicket(RivuTicket ticket) override {
    return command("delete", ticket.id);
  }
  QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction action, RivuJob job) override {
    controlledJobs.push_back(job);
    // Any action other than pause is recorded as "resume".
    return command(action == RivuRunControlAction::pause ? "pause" : "resume", job.id);
  }
  QCoro::Task<void> cancelJob(RivuJob job) override { return command("cancel", job.id); }
  QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket) override {
    return command("merge", job.id);
  }
  QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove move) override {
    moves.push_back(move);
    return command("reorder", move.ticketId);
  }
  std::shared_ptr<TicketProposalActions> proposalActions() override {
    if (!signedIn) throw Error("invalid_state", "Sign in to act on a proposal.");
    return proposals;
  }
  std::optional<Value> readTicketBoardAvailable(const std::string& accountId,
                                                const std::string& projectId) override {
    // Boards are keyed by account and project joined with a slash, the key tests use to plant or
    // inspect one.
    const auto found = cachedBoards.find(accountId + "/" + projectId);
    if (found == cachedBoards.end()) return std::nullopt;
    return found->second;
  }
  QCoro::Task<void> saveTicketBoard(std::string accountId, std::string projectId,
                                    Value board) override {
    // Counts attempts: a save that is held or fails is included.
    ++boardSaves;
    // Held like a command under the name "save".
    if (const auto gate = gates.find("save"); gate != gates.end()) {
      // The future is copied out because releaseCommands erases the gate from the map while this
      // coroutine is still waiting on it.
      const Future<void> opened = gate->second.future();
      co_await opened;
    }
    if (!saveFailures.empty()) {
      const std::exception_ptr error = saveFailures.front();
      saveFailures.pop_front();
      std::rethrow_exception(error);
    }
    // Reached only when no failure was queued, so a failed save leaves the earlier board in place.
    cachedBoards[accountId + "/" + projectId] = std::move(board);
    co_return;
  }
  QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) override {
    // Stored under an empty account, "/project-1" for project-1, apart from boards saved under an
    // account's id, and replacing what that key held.
    cachedBoards["/" + projectId] = std::move(keys);
    co_return;
  }

  StreamController<std::vector<RivuJob>>& jobsOf(const std::string& projectId) {
    // An existing controller is kept, so the provider's subscription and the test's publishing
    // meet on the same stream whichever comes first.
    return jobs.try_emplace(projectId, StreamKind::Broadcast).first->second;
  }

  // Holds the next commands of that name until the gate opens.
  void holdCommands(const std::string& name) { gates[name] = Completer<void>(); }
  void releaseCommands(const std::string& name) {
    // The gate leaves the map before it completes, so a command issued by code that resumes from
    // it is not held again. Throws if no gate of that name was set.
    const Completer<void> gate = gates.at(name);
    gates.erase(name);
    gate.complete();
  }

  std::shared_ptr<FakeBoardProjection> board = std::make_shared<FakeBoardProjection>();
  std::map<std::string, StreamController<std::vector<RivuJob>>> jobs;
  std::shared_ptr<FakeProposalActions> proposals = std::make_shared<FakeProposalActions>();
  std::map<std::string, Value> cachedBoards;
  // Boards the cache was asked to save, and failures of the next saves.
  int boardSaves = 0;
  std::deque<std::exception_ptr> saveFailures;
  std::vector<Command> commands;
  std::vector<RivuWorkspaceTicketMove> moves;
  std::vector<RivuTicket> updatedTickets;
  std::vector<std::string> jobReads;
  std::vector<RivuJob> controlledJobs;
  // Failures of the next commands of a name.
  std::map<std::string, std::deque<std::exception_ptr>> failures;
  std::map<std::string, Completer<void>> gates;
  bool signedIn = true;

 private:
  // Takes its strings by value because the frame may wait at a gate long after the calling method
  // has returned.
  QCoro::Task<void> command(std::string name, std::string id) {
    commands.push_back({name, id});
    if (const auto gate = gates.find(name); gate != gates.end()) {
      const Future<void> opened = gate->second.future();
      co_await opened;
    }
    // Looked up after the gate, so a test can hold a command and decide while it waits that it
    // will fail. A name without failures gets an empty queue here.
    auto& queued = failures[name];
    if (!queued.empty()) {
      const std::exception_ptr error = queued.front();
      queued.pop_front();
      std::rethrow_exception(error);
    }
  }
};

}  // namespace trevix::board_test
