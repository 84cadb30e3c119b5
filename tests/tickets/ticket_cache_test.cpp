/*
 * Covers the cached form of a board and the writer that saves it. TicketCache::encode turns a
 * collection state into a bounded value without predictions, and decode rebuilds the state for one
 * project, throwing on values of the wrong type. TicketCacheWriter saves boards in the background,
 * with one newest board waiting per project while a save is running. The tests hold the fake
 * gateway's saves to fix the timing, and must wait for the writer before they look at what was
 * saved.
 */
#include "tickets/board/ticket_cache.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "board_test_records.h"
#include "fake_ticket_board_gateway.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "tickets/actions/ticket_cache_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace board_test;
using test::ThrowsCode;
using ::testing::ElementsAre;

std::vector<std::string> cachedIdsOf(const Value& list) {
  std::vector<std::string> ids;
  for (const Value& item : list) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

RivuTicketBoardEntry cacheEntry(const RivuTicket& t, std::string order) {
  return RivuTicketBoardEntry{.ticket = t, .boardOrder = std::move(order), .boardSequence = 4};
}

TEST(TicketCacheTest, KeepsTwentyTicketsPerSectionWithOnlyTheirRows) {
  std::vector<RivuTicket> tickets;
  std::vector<RivuJob> jobs;
  std::vector<RivuReviewItem> records;
  TicketBoardEntries entries;
  for (int i = 0; i < 25; ++i) {
    // Starting at 100 gives all ids three digits, so the text order of the board orders is also
    // the order of creation: t100 to t119 are kept and t120 to t124 are cut.
    const std::string id = "t" + std::to_string(100 + i);
    tickets.push_back(ticket(id, RivuTicketStatus::planned));
    jobs.push_back(job("j" + id, id, RivuJobStatus::paused));
    records.push_back(record("r" + id, id, "2026-12-16T10:00:00.000Z"));
    entries.emplace(id, cacheEntry(tickets.back(), "3#" + id));
  }
  // The only working job belongs to a ticket past the bound.
  const TicketCollectionState state(kProject, {}, tickets, jobs, records,
                                    job("jt124", "t124", RivuJobStatus::working), entries);

  const Value map = TicketCache::encode(state, true);
  ASSERT_EQ(map["tickets"].size(), 20u);
  EXPECT_EQ(map["tickets"][19]["id"], "t119");
  EXPECT_EQ(map["ticketBoardEntries"].size(), 20u);
  EXPECT_FALSE(map["ticketBoardEntries"].contains("t120"));
  EXPECT_EQ(map["jobs"].size(), 20u);
  EXPECT_EQ(map["reviewItems"].size(), 20u);
  // The active job goes with its ticket: t124 is past the bound, so writing the job would leave it
  // without a card.
  EXPECT_TRUE(map["activeJob"].is_null());
  EXPECT_EQ(map["ticketBoardHasSnapshot"], true);

  const TicketCollectionState decoded = TicketCache::decode(map, kProject);
  EXPECT_EQ(decoded.tickets().size(), 20u);
  EXPECT_EQ(decoded.jobs().size(), 20u);
  EXPECT_EQ(decoded.boardEntriesByTicketId()->at("t100").boardOrder, "3#t100");
  EXPECT_EQ(decoded.boardEntriesByTicketId()->at("t100").boardSequence, 4);
  // cacheEntry sets no review item, so the round trip has to join the record to its entry by
  // ticket id.
  EXPECT_EQ(decoded.boardEntriesByTicketId()->at("t100").reviewItem->id, "rt100");
  // Nothing of another project is read back.
  EXPECT_TRUE(TicketCache::decode(map, "project-2").tickets().empty());
}

TEST(TicketCacheTest, PredictionsAreNeitherWrittenNorRead) {
  RivuJob optimistic = job("j-opt", "t1", RivuJobStatus::queued);
  optimistic.rawStoredStatus = "optimistic_v1";
  // Three of the four jobs are predictions, each known by a different mark: the job id, the raw
  // stored status, and the id of the ticket it belongs to. The ticket predicted-x is dropped as
  // well, which leaves t1 and j1.
  const TicketCollectionState state(
      kProject, {},
      {ticket("t1", RivuTicketStatus::queued), ticket("predicted-x", RivuTicketStatus::queued)},
      {job("job-predicted-start-t1", "t1", RivuJobStatus::queued), optimistic,
       job("j-x", "predicted-x", RivuJobStatus::queued), job("j1", "t1", RivuJobStatus::queued)},
      {}, std::nullopt, std::nullopt);
  const Value map = TicketCache::encode(state, false);
  EXPECT_THAT(cachedIdsOf(map["tickets"]), ElementsAre("t1"));
  EXPECT_THAT(cachedIdsOf(map["jobs"]), ElementsAre("j1"));

  // The encoder leaves predictions out, so they are put into the stored value by hand to give the
  // decoder some to meet.
  Value stored = map;
  stored["tickets"].push_back(ticket("predicted-y", RivuTicketStatus::planned).toMap());
  for (const char* id : {"job-predicted-start-t1", "j-raw"}) {
    Value predicted = job(id, "t1", RivuJobStatus::queued).toMap();
    if (std::string(id) == "j-raw") predicted["status"] = "optimistic_v1";
    stored["jobs"].push_back(predicted);
  }
  // The last job added is j-raw, marked by its status alone, so the active job must pass the same
  // test as the list.
  stored["activeJob"] = stored["jobs"].back();
  const TicketCollectionState decoded = TicketCache::decode(stored, kProject);
  ASSERT_EQ(decoded.tickets().size(), 1u);
  EXPECT_THAT(cachedIdsOf(TicketCache::encode(decoded, false)["jobs"]), ElementsAre("j1"));
  EXPECT_FALSE(decoded.activeJob());
}

TEST(TicketCacheTest, ValuesOfTheWrongTypeFailTheDecode) {
  const TicketCollectionState state(
      kProject, {}, {ticket("t1", RivuTicketStatus::planned)}, {}, {}, std::nullopt,
      TicketBoardEntries{{"t1", cacheEntry(ticket("t1", RivuTicketStatus::planned), "3#a")}});
  const Value good = TicketCache::encode(state, false);
  struct Case {
    const char* name;
    std::function<void(Value&)> spoil;
  };
  const Case cases[] = {
      {"a number as board order",
       [](Value& m) { m["ticketBoardEntries"]["t1"]["boardOrder"] = 3; }},
      {"a text as sequence",
       [](Value& m) { m["ticketBoardEntries"]["t1"]["boardSequence"] = "4"; }},
      {"tickets that are not a list", [](Value& m) { m["tickets"] = "t1"; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one wrong value at a time is what makes the decode fail.
    Value spoilt = good;
    c.spoil(spoilt);
    EXPECT_THAT([&] { TicketCache::decode(spoilt, kProject); }, ThrowsCode("invalid_record"))
        << c.name;
  }
  // Missing parts are empty, not errors.
  Value bare = good;
  bare.erase("ticketBoardEntries");
  bare.erase("jobs");
  const TicketCollectionState decoded = TicketCache::decode(bare, kProject);
  EXPECT_EQ(decoded.tickets().size(), 1u);
  EXPECT_TRUE(decoded.boardEntriesByTicketId()->empty());
}

// The board of `project` holding the planned tickets `ids`.
TicketCollectionState boardOf(const std::string& project, const std::vector<std::string>& ids) {
  std::vector<RivuTicket> tickets;
  for (const std::string& id : ids) {
    tickets.push_back(ticket(id, RivuTicketStatus::planned));
    // The ticket has to name the same project as the board that holds it, because decoding leaves
    // out what belongs to another project.
    tickets.back().projectId = project;
  }
  return TicketCollectionState(project, {}, tickets, {}, {}, std::nullopt, std::nullopt);
}

// The boards are encoded off the loop: waited for in real time, within a bound.
void awaitWrites(const TicketCacheWriter& writer) {
  test::spinUntil([&] { return !writer.isWriting(); });
  // Reports a wait that ran out of time. A fatal assertion in a helper leaves the helper but not
  // the calling test, which goes on to its own checks.
  ASSERT_FALSE(writer.isWriting());
}

std::vector<std::string> savedIdsOf(const FakeTicketBoardGateway& gateway,
                                    const std::string& project) {
  const auto saved = gateway.cachedBoards.find("alice/" + project);
  // A project without a saved board gives an empty list, which is how a test sees that a write did
  // not get through.
  if (saved == gateway.cachedBoards.end()) return {};
  return cachedIdsOf(saved->second.at("tickets"));
}

TEST(TicketCacheWriterTest, ABurstOfBoardsWritesTheNewestOfEachProjectOnly) {
  auto gateway = std::make_shared<FakeTicketBoardGateway>();
  TicketCacheWriter writer(gateway, "alice", nullptr);
  gateway->holdCommands("save");
  writer.write(boardOf(kProject, {"t1"}), true);
  // The first save must have reached the gateway before more boards come. Otherwise t1 could still
  // be waiting and be overtaken itself, and the count of saves would differ.
  test::spinUntil([&] { return gateway->boardSaves != 0; });
  ASSERT_EQ(gateway->boardSaves, 1);
  // While the first board is being saved, three more come; another project's goes its own way.
  writer.write(boardOf(kProject, {"t1", "t2"}), true);
  writer.write(boardOf("project-2", {"o1"}), true);
  writer.write(boardOf(kProject, {"t1", "t2", "t3"}), true);
  gateway->releaseCommands("save");
  awaitWrites(writer);
  EXPECT_THAT(savedIdsOf(*gateway, kProject), ElementsAre("t1", "t2", "t3"));
  EXPECT_THAT(savedIdsOf(*gateway, "project-2"), ElementsAre("o1"));
  // The board that the newest overtook before its turn was never written.
  EXPECT_EQ(gateway->boardSaves, 3);

  // A later board is written after the earlier ones, never before.
  writer.write(boardOf(kProject, {"t4"}), false);
  awaitWrites(writer);
  EXPECT_THAT(savedIdsOf(*gateway, kProject), ElementsAre("t4"));
  EXPECT_EQ(gateway->cachedBoards.at(std::string("alice/") + kProject)["ticketBoardHasSnapshot"],
            false);
}

TEST(TicketCacheWriterTest, AFailedWriteIsLoggedAndTheNextBoardIsStillWritten) {
  ManualClock clock;
  auto sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  auto gateway = std::make_shared<FakeTicketBoardGateway>();
  // A single failure is queued: the first save uses it up, and the second one meets a working
  // gateway.
  gateway->saveFailures.push_back(std::make_exception_ptr(Error("unavailable", "disk full")));
  TicketCacheWriter writer(gateway, "alice", &log);
  writer.write(boardOf(kProject, {"t1"}), true);
  awaitWrites(writer);
  EXPECT_THAT(savedIdsOf(*gateway, kProject), ::testing::IsEmpty());
  EXPECT_THAT(sink->lines(), ::testing::Contains(::testing::HasSubstr("Ticket cache failed: ")));

  writer.write(boardOf(kProject, {"t2"}), true);
  awaitWrites(writer);
  EXPECT_THAT(savedIdsOf(*gateway, kProject), ElementsAre("t2"));
}

TEST(TicketCacheWriterTest, ABoardGivenBeforeTheWriterGoesIsStillWritten) {
  auto gateway = std::make_shared<FakeTicketBoardGateway>();
  auto writer = std::make_unique<TicketCacheWriter>(gateway, "alice", nullptr);
  writer->write(boardOf(kProject, {"t1"}), true);
  // Destroying the writer must not drop the board it was just given. With no writer left to ask,
  // the wait below watches the gateway's counter, and the test's own reference keeps the gateway
  // alive.
  writer.reset();
  test::spinUntil([&] { return gateway->boardSaves != 0; });
  EXPECT_THAT(savedIdsOf(*gateway, kProject), ElementsAre("t1"));
}

}  // namespace
}  // namespace trevix
