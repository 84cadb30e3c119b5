/*
 * Checks how the main chat's tools turn an agent's call into a success flag and a text. The
 * fixture builds a fresh FoundationMainChatTools over two fakes for each call; reads are answered
 * from what the fakes hold, while accepted ticket actions end in the routed or controlled list. A
 * refused action also passes through the rejectedAction callback, whose detail text the last two
 * tests check on its own. Tests set the fakes, the lease and latestSource before calling, since
 * the call and its callbacks read them from the fixture.
 */
#include "agents/turns/foundation_main_chat_tools.h"

#include "agents/turns/conversation_tool_fakes.h"
#include "agents/turns/display_errors.h"
#include "base/text.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;

class FoundationMainChatToolsTest : public ::testing::Test {
 protected:
  // The detail is worked out while the exception is at hand, so tests compare plain text and need
  // not unpack an exception pointer.
  struct Rejection {
    Value call;
    std::string detail;
  };

  // These ids match the ones tools() passes beside the lease, so by default a call acts within its
  // own organization and project.
  FoundationMainChatToolsTest() {
    lease.organizationId = "o1";
    lease.projectId = "p1";
    lease.conversationId = "project";
    lease.messageId = "m1";
  }

  // Built anew for each call, so a change to the lease in the middle of a test applies from the
  // next call on.
  std::shared_ptr<FoundationMainChatTools> tools() {
    return std::make_shared<FoundationMainChatTools>(FoundationMainChatToolsSetup{
        .foundation = foundation,
        .conversations = conversations,
        .organizationId = "o1",
        .projectId = "p1",
        .lease = lease,
        .routeAction = [this](Value arguments) -> QCoro::Task<Value> {
          routed.push_back(arguments);
          co_return Value{{"accepted", true}};
        },
        .controlTicket = [this](Value control) -> QCoro::Task<Value> {
          controlled.push_back(control);
          co_return Value{{"status", "applied"}};
        },
        .latestAcceptedActionMessageId = [this] { return latestSource; },
        .rejectedAction = [this](Value call, std::exception_ptr refusal) -> QCoro::Task<void> {
          rejections.push_back(
              {call, FoundationMainChatTools::rejectedActionDetail(call, refusal)});
          // Thrown after the entry is stored: the refusal has been seen by then, and what fails is
          // the recording of it.
          if (recordingFailure) throw DisplayStateError(*recordingFailure);
          co_return;
        }});
  }

  AgentDynamicToolResult call(const std::string& name, std::optional<Value> arguments) {
    // The temporary tools object lives until this whole expression ends, so it outlasts the task
    // that runTask brings to its result.
    return runTask(tools()->call(name, std::move(arguments)));
  }

  // Returns the stored entry and not the local copy, so a test can go on to change fields such as
  // the project or the current run. Use the reference before adding another ticket, which may move
  // the stored entries.
  RivuFoundationTicket& addTicket(const std::string& id, std::int64_t number,
                                  const std::string& code) {
    RivuFoundationTicket ticket;
    ticket.organizationId = "o1";
    ticket.code = code;
    ticket.ticket.id = id;
    ticket.ticket.projectId = "p1";
    ticket.ticket.number = number;
    ticket.ticket.title = "Ticket " + code;
    foundation->tickets.push_back(ticket);
    return foundation->tickets.back();
  }

  // A kind other than "state" gives the FormatException prefix, so a misspelt kind shows up as a
  // mismatch in the expected text.
  static std::string failure(const std::string& kind, const std::string& message) {
    return (kind == "state" ? "Bad state: " : "FormatException: ") + message;
  }

  std::shared_ptr<test::FakeToolFoundation> foundation =
      std::make_shared<test::FakeToolFoundation>();
  std::shared_ptr<test::FakeToolConversations> conversations =
      std::make_shared<test::FakeToolConversations>();
  RivuProjectConversationTurnLease lease;
  // A ticket action holds good while this equals lease.messageId, and both start as m1. A test
  // that changes one of them decides whether newer input has arrived.
  std::optional<std::string> latestSource = "m1";
  std::optional<std::string> recordingFailure;
  std::vector<Value> routed;
  std::vector<Value> controlled;
  std::vector<Rejection> rejections;
};

// Arguments may come as an object or as text that parses to one, and both forms must give the same
// answer. Text that parses to something else, such as "[1, 2]", is refused just like a real array.
// Absent arguments are refused as well, not read as an empty object.
TEST_F(FoundationMainChatToolsTest, ArgumentsAreAnObjectGivenAsItselfOrAsItsJsonText) {
  foundation->documents["projects/p1"] =
      Value{{"id", "p1"}, {"path", "ostrel/v2/organizations/o1/projects/p1"}, {"data", {}}};
  // The answer is the whole stored document as indented JSON, so its id and path are part of the
  // expected text.
  const std::string answer = toJson(foundation->documents["projects/p1"], JsonStyle::Indented);
  const std::string notAnObject = failure("format", "Tool arguments must be an object.");
  struct Case {
    const char* what;
    std::optional<Value> arguments;
    AgentDynamicToolResult expected;
  };
  const Case cases[] = {
      {"an object", Value{{"document_path", "projects/p1"}}, {true, answer}},
      {"the JSON text of an object", Value(R"({"document_path": "projects/p1"})"), {true, answer}},
      {"an array", Value::array({"projects/p1"}), {false, notAnObject}},
      {"a number", Value(5), {false, notAnObject}},
      {"the JSON text of an array", Value("[1, 2]"), {false, notAnObject}},
      {"absent", std::nullopt, {false, notAnObject}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call("trevix_database_read", c.arguments), c.expected);
  }
  // Text that does not parse at all fails with a message of its own, so just the prefix is fixed
  // here.
  const AgentDynamicToolResult malformed = call("trevix_database_read", Value("{\"document_"));
  EXPECT_FALSE(malformed.success);
  EXPECT_THAT(malformed.text, ::testing::StartsWith("FormatException: "));
}

TEST_F(FoundationMainChatToolsTest, AnUnknownToolIsAStateFailureAndNoRejectedAction) {
  EXPECT_EQ(call("trevix_nothing", Value::object()),
            (AgentDynamicToolResult{false, "Bad state: Unknown Trevix Rivu tool: trevix_nothing"}));
  // A name that matches no tool is not an action, so there is nothing to record as rejected.
  EXPECT_TRUE(rejections.empty());
}

// Limits differ by tool. List and messages default to 50 and are held to 1 to 100; search and
// history stop at 50. History tells a missing size from an unreadable one: absent or null gives
// 25, while "abc" or true gives 50. Text is trimmed and read as a number, so " 20 " gives 20, and
// a fraction is cut, so 12.9 gives 12.
TEST_F(FoundationMainChatToolsTest, EachToolReadsItsOwnPageSize) {
  addTicket("t1", 1, "SHOP-1");
  // Tells which fake's request log holds the limit that the tool passed on.
  enum class Seen { list, messages, search, history };
  struct Case {
    const char* tool;
    Seen seen;
    std::optional<Value> pageSize;  // absent: not given
    int expected;
  };
  const Case cases[] = {
      {"trevix_database_list", Seen::list, std::nullopt, 50},
      {"trevix_database_list", Seen::list, Value("20"), 20},
      {"trevix_database_list", Seen::list, Value(0), 1},
      {"trevix_database_list", Seen::list, Value(500), 100},
      {"trevix_database_list", Seen::list, Value(12.9), 12},
      {"trevix_ticket_messages", Seen::messages, std::nullopt, 50},
      {"trevix_ticket_messages", Seen::messages, Value(" 20 "), 20},
      {"trevix_ticket_messages", Seen::messages, Value(500), 100},
      {"trevix_ticket_messages", Seen::messages, Value(-3), 1},
      {"trevix_ticket_search", Seen::search, std::nullopt, 50},
      {"trevix_ticket_search", Seen::search, Value(500), 50},
      {"trevix_ticket_search", Seen::search, Value("abc"), 50},
      {"trevix_ticket_search", Seen::search, Value("7"), 7},
      {"trevix_ticket_run_history", Seen::history, std::nullopt, 25},
      {"trevix_ticket_run_history", Seen::history, Value(nullptr), 25},
      {"trevix_ticket_run_history", Seen::history, Value("abc"), 50},
      {"trevix_ticket_run_history", Seen::history, Value(500), 50},
      {"trevix_ticket_run_history", Seen::history, Value(0), 1},
      {"trevix_ticket_run_history", Seen::history, Value(true), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.pageSize ? toJson(*c.pageSize) : "absent"));
    // One map serves all four tools: the list needs collection_path, while messages and history
    // need the ticket.
    Value arguments{{"collection_path", "projects"}, {"ticket", "t1"}};
    if (c.pageSize) arguments["page_size"] = *c.pageSize;
    // Asserted and not just expected, because after a failed call the log could be empty and
    // back() would then be invalid.
    ASSERT_TRUE(call(c.tool, arguments).success);
    switch (c.seen) {
      case Seen::list:
        EXPECT_EQ(foundation->listLimits.back(), c.expected);
        break;
      case Seen::messages:
        EXPECT_EQ(conversations->latestLimits.back(), c.expected);
        break;
      case Seen::search:
        EXPECT_EQ(foundation->searchRequests.back().limit, c.expected);
        break;
      case Seen::history:
        EXPECT_EQ(foundation->historyRequests.back().limit, c.expected);
        break;
    }
  }
}

// These failures come from reads and sketch tools. They go back to the agent as text and, unlike
// refused ticket actions, leave no rejection behind.
TEST_F(FoundationMainChatToolsTest, FailuresReadAsTheAgentSeesThem) {
  addTicket("t1", 1, "SHOP-1").currentRunId = "r1";
  // The run belongs to t9 while ticket t1 names it as current, which makes inspecting t1 fail
  // instead of showing another ticket's run.
  foundation->runs["r1"] = RivuRun{.id = "r1", .projectId = "p1", .ticketId = "t9"};
  struct Case {
    const char* tool;
    Value arguments;
    std::string expected;
  };
  // A blank or null path counts as missing. A message cursor needs both fields, and one alone is
  // refused before its date matters; with both present, a date such as "yesterday" is refused on
  // its own. The sketch update fails over its canvas although this turn has no sketch either, so
  // the canvas is checked first. The text "[]" is no canvas because it stands for an array and not
  // an object.
  const Case cases[] = {
      {"trevix_database_read", Value{{"document_path", "  "}},
       failure("format", "document_path is required.")},
      {"trevix_database_list", Value{{"collection_path", nullptr}},
       failure("format", "collection_path is required.")},
      {"trevix_ticket_inspect", Value{{"ticket", "SHOP-404"}},
       failure("state", "No ticket matched SHOP-404 in project p1.")},
      {"trevix_ticket_inspect", Value{{"ticket", "SHOP-1"}, {"project_id", "p2"}},
       failure("state", "No ticket matched SHOP-1 in project p2.")},
      {"trevix_ticket_inspect", Value{{"ticket", "SHOP-1"}},
       failure("state", "The current execution belongs to another ticket.")},
      {"trevix_ticket_messages", Value{{"ticket", "t1"}, {"before_message_id", "m9"}},
       failure("format", "Both ticket message cursor fields are required together.")},
      {"trevix_ticket_messages", Value{{"ticket", "t1"}, {"before_created_at", "2026-01-01"}},
       failure("format", "Both ticket message cursor fields are required together.")},
      {"trevix_ticket_messages",
       Value{{"ticket", "t1"}, {"before_created_at", "yesterday"}, {"before_message_id", "m9"}},
       failure("format", "The ticket message cursor is invalid.")},
      {"trevix_sketch_read", Value::object(),
       failure("state", "This turn does not target a sketch.")},
      {"trevix_sketch_update", Value{{"expected_revision", "r"}, {"canvas", "[]"}},
       failure("format", "Provide the complete canvas.")},
      {"trevix_sketch_create", Value{{"name", "Home"}},
       failure("state", "This turn does not target a sketch.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + toJson(c.arguments));
    EXPECT_EQ(call(c.tool, c.arguments), (AgentDynamicToolResult{false, c.expected}));
  }
  EXPECT_TRUE(rejections.empty());
}

// A ticket can be named by its number, its code or its id. The code is trimmed and matched without
// regard to case, so " shop-7 " finds SHOP-7.
TEST_F(FoundationMainChatToolsTest, TicketsResolveByNumberCodeOrIdInTheAskedProject) {
  addTicket("t1", 7, "SHOP-7");
  // t2 lies in p2, so it is found just because the call names that project; without project_id the
  // lookup would run in p1.
  addTicket("t2", 8, "SHOP-8").ticket.projectId = "p2";
  struct Case {
    Value arguments;
    std::string projectId;
    std::string ticketId;
  };
  const Case cases[] = {
      {Value{{"ticket", 7}}, "p1", "t1"},
      {Value{{"ticket", " shop-7 "}}, "p1", "t1"},
      {Value{{"ticket", "t1"}}, "p1", "t1"},
      {Value{{"ticket", "SHOP-8"}, {"project_id", "p2"}}, "p2", "t2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toJson(c.arguments));
    const AgentDynamicToolResult result = call("trevix_ticket_inspect", c.arguments);
    ASSERT_TRUE(result.success) << result.text;
    const Value answer = parseJson(result.text);
    EXPECT_EQ(answer.at("projectId"), c.projectId);
    EXPECT_EQ(answer.at("ticket").at("id"), c.ticketId);
    // The arguments carry no organization, so the lookup has to take it from the turn's own setup.
    EXPECT_EQ(foundation->resolved.back().organizationId, "o1");
  }
}

TEST_F(FoundationMainChatToolsTest, AnInspectedTicketCarriesItsCurrentRunOrNone) {
  RivuFoundationTicket& ticket = addTicket("t1", 1, "SHOP-1");
  ticket.lifecycle = RivuTicketLifecycle::active;
  ticket.acceptedAtIso8601 = "2026-12-01T10:00:00.000Z";
  // The run names t1 as its ticket, but t1 does not name the run yet. The first inspection must
  // therefore show no runs: the link is followed from the ticket's currentRunId and not by
  // searching the runs.
  const RivuRun run{.id = "r1", .organizationId = "o1", .projectId = "p1", .ticketId = "t1"};
  foundation->runs["r1"] = run;

  const Value bare = parseJson(call("trevix_ticket_inspect", Value{{"ticket", "t1"}}).text);
  EXPECT_EQ(bare.at("runs"), Value::array());
  EXPECT_EQ(bare.at("historyTool"), "trevix_ticket_run_history");
  // The ticket's own map is extended with its lifecycle fields. Times that are not set appear as
  // null and are not left out, so the agent sees the same keys at each stage.
  Value expectedTicket = foundation->tickets[0].ticket.toMap();
  expectedTicket.update(Value{{"rivu", "SHOP-1"},
                              {"lifecycle", "active"},
                              {"currentRunId", nullptr},
                              {"acceptedAtIso8601", "2026-12-01T10:00:00.000Z"},
                              {"queuedAtIso8601", nullptr},
                              {"activeAtIso8601", nullptr},
                              {"reviewedAtIso8601", nullptr},
                              {"completedAtIso8601", nullptr},
                              {"erroredAtIso8601", nullptr}});
  EXPECT_EQ(toJson(bare), toJson(Value{{"projectId", "p1"},
                                       {"ticket", expectedTicket},
                                       {"runs", Value::array()},
                                       {"historyTool", "trevix_ticket_run_history"}}));

  // With the link set, the same ticket now answers with that one run in full.
  foundation->tickets[0].currentRunId = "r1";
  const Value current = parseJson(call("trevix_ticket_inspect", Value{{"ticket", "t1"}}).text);
  EXPECT_EQ(current.at("ticket").at("currentRunId"), "r1");
  EXPECT_EQ(current.at("runs"), Value::array({run.toMap()}));
  // The ticket still names r1, but the run is gone. Inspection then succeeds with an empty list,
  // whereas a run of another ticket makes it fail.
  foundation->runs.clear();
  EXPECT_EQ(parseJson(call("trevix_ticket_inspect", Value{{"ticket", "t1"}}).text).at("runs"),
            Value::array());
}

// A document that does not exist is a successful read with the text null, so the agent can tell
// absence from a failed call.
TEST_F(FoundationMainChatToolsTest, AMissingDocumentReadsAsNull) {
  EXPECT_EQ(call("trevix_database_read", Value{{"document_path", "projects/gone"}}),
            (AgentDynamicToolResult{true, "null"}));
}

TEST_F(FoundationMainChatToolsTest, PagesAnswerTheirCursorOnlyWhenMoreFollow) {
  addTicket("t1", 1, "SHOP-1");
  // This is a copy, so the review state set below belongs to the search page alone and the stored
  // ticket keeps its own.
  RivuFoundationTicket found = foundation->tickets[0];
  found.lifecycle = RivuTicketLifecycle::review;
  foundation->searchPage = {.tickets = {found},
                            .hasMore = true,
                            .afterUpdatedAtIso8601 = "2026-12-02T00:00:00.000Z",
                            .afterTicketId = "t1"};
  // The query is trimmed before it is passed on. The search also accepts after_ticket_id without
  // after_updated_at, unlike ticket messages, where half a cursor is refused.
  const Value searched = parseJson(
      call("trevix_ticket_search", Value{{"query", " login "}, {"after_ticket_id", "t0"}}).text);
  EXPECT_EQ(foundation->searchRequests.back().query, "login");
  EXPECT_EQ(foundation->searchRequests.back().afterTicketId, "t0");
  // A search hit is a shorter form than an inspected ticket: its code is under "rivu" and its
  // lifecycle under "state". Unset optional fields are null, while unset creation and update times
  // stay empty strings.
  EXPECT_EQ(toJson(searched.at("tickets")[0]), toJson(Value{{"id", "t1"},
                                                            {"rivu", "SHOP-1"},
                                                            {"title", "Ticket SHOP-1"},
                                                            {"description", ""},
                                                            {"state", "review"},
                                                            {"currentRunId", nullptr},
                                                            {"createdAtIso8601", ""},
                                                            {"updatedAtIso8601", ""},
                                                            {"completedAtIso8601", nullptr}}));
  EXPECT_EQ(searched.at("nextCursor"),
            (Value{{"after_updated_at", "2026-12-02T00:00:00.000Z"}, {"after_ticket_id", "t1"}}));
  // The page still holds its cursor values, so the null shows that hasMore decides and not the
  // presence of a cursor.
  foundation->searchPage.hasMore = false;
  EXPECT_TRUE(
      parseJson(call("trevix_ticket_search", Value::object()).text).at("nextCursor").is_null());
  // A missing query is not an error; it reaches the search as an empty string.
  EXPECT_EQ(foundation->searchRequests.back().query, "");

  const RivuRun run{.id = "r2", .projectId = "p1", .ticketId = "t1"};
  foundation->runPage.runs = {run};
  foundation->runPage.hasMore = true;
  foundation->runPage.beforeCreatedAtIso8601 = "2026-12-01T00:00:00.000Z";
  foundation->runPage.beforeRunId = "r2";
  const Value history = parseJson(
      call("trevix_ticket_run_history", Value{{"ticket", "t1"},
                                              {"before_created_at", "2026-12-03T00:00:00Z"},
                                              {"before_run_id", "r3"}})
          .text);
  // The history cursor is passed on as written. The time keeps its short form without
  // milliseconds, while the message cursor below is parsed into an instant.
  EXPECT_EQ(foundation->historyRequests.back().beforeCreatedAtIso8601, "2026-12-03T00:00:00Z");
  EXPECT_EQ(foundation->historyRequests.back().beforeRunId, "r3");
  EXPECT_EQ(toJson(history), toJson(Value{{"projectId", "p1"},
                                          {"ticketId", "t1"},
                                          {"runs", Value::array({run.toMap()})},
                                          {"hasMore", true},
                                          {"nextCursor",
                                           {{"before_created_at", "2026-12-01T00:00:00.000Z"},
                                            {"before_run_id", "r2"}}}}));
}

// Messages are paged over the whole project conversation and filtered by ticket afterwards. A page
// can therefore hold fewer messages than asked for, or none, while older ones still follow, so the
// cursor must come from the unfiltered page.
TEST_F(FoundationMainChatToolsTest, TicketMessagesKeepTheTicketsOfAProjectPage) {
  addTicket("t1", 1, "SHOP-1");
  const auto message = [](const std::string& id, std::optional<std::string> ticketId) {
    RivuProjectConversationMessage m;
    m.id = id;
    m.conversationId = "project";
    m.body = "body " + id;
    // The digits after the first letter become the seconds, so m1 gives 00:00:01. The id must have
    // exactly one digit to make a valid time.
    m.createdAtIso8601 = "2026-12-01T00:00:0" + id.substr(1) + ".000Z";
    m.targetTicketId = std::move(ticketId);
    return m;
  };
  // With a page size of 2 this page is full, so more messages are reported. m1 belongs to t2 and
  // is left out of the answer, yet as the oldest message of the page it supplies the cursor. A
  // cursor from m2 would fetch m1 again.
  conversations->latest = {message("m1", "t2"), message("m2", "t1")};
  const Value latest =
      parseJson(call("trevix_ticket_messages", Value{{"ticket", "SHOP-1"}, {"page_size", 2}}).text);
  EXPECT_EQ(conversations->latestConversationIds.back(), "project");
  EXPECT_EQ(toJson(latest),
            toJson(Value{{"projectId", "p1"},
                         {"ticketId", "t1"},
                         {"messages", Value::array({conversations->latest[1].toMap()})},
                         {"hasMoreProjectMessages", true},
                         {"nextCursor",
                          {{"before_created_at", "2026-12-01T00:00:01.000Z"},
                           {"before_message_id", "m1"}}}}));

  conversations->older = {.messages = {message("m3", "t2")}, .hasMore = false};
  const Value older = parseJson(
      call("trevix_ticket_messages", Value{{"ticket", "t1"},
                                           {"before_created_at", "2026-12-01T01:00:00+01:00"},
                                           {"before_message_id", "m1"}})
          .text);
  ASSERT_EQ(conversations->olderRequests.size(), 1u);
  EXPECT_EQ(conversations->olderRequests[0].conversationId, "project");
  // 01:00 at an offset of +01:00 is midnight UTC, so the cursor is compared as a moment in time
  // and not as the text the agent sent.
  EXPECT_EQ(conversations->olderRequests[0].cursor.createdAt.toIso8601(),
            "2026-12-01T00:00:00.000Z");
  EXPECT_EQ(conversations->olderRequests[0].cursor.messageId, "m1");
  EXPECT_EQ(older.at("messages"), Value::array());
  EXPECT_EQ(older.at("hasMoreProjectMessages"), false);
  // No message of t1 is on this page and nothing older follows, but the cursor still names m3.
  // Here it depends on the page holding messages and not on hasMore, unlike in search.
  EXPECT_EQ(older.at("nextCursor").at("before_message_id"), "m3");

  // An empty page has no oldest message to point at, so its cursor is null.
  conversations->latest.clear();
  EXPECT_TRUE(parseJson(call("trevix_ticket_messages", Value{{"ticket", "t1"}}).text)
                  .at("nextCursor")
                  .is_null());
}

// Actions are checked and their ticket is turned into its id before they leave for the turn. What
// arrives in routed or controlled therefore holds t1, whichever way the agent named the ticket.
TEST_F(FoundationMainChatToolsTest, ActionsPassTheirResolvedTicketToTheTurn) {
  addTicket("t1", 1, "SHOP-1");
  // This is the ticket an action falls back to when its arguments name none.
  lease.targetTicketId = "t1";
  const Value conversationOnly{{"ticketTitle", "Add login"}, {"disposition", "conversationOnly"}};
  EXPECT_EQ(call("trevix_action", conversationOnly),
            (AgentDynamicToolResult{true, "{\n  \"accepted\": true\n}"}));
  // A conversationOnly action touches no ticket: nothing is looked up, and the lease's target is
  // not added to the arguments.
  EXPECT_TRUE(foundation->resolved.empty());
  EXPECT_EQ(toJson(routed.back()), toJson(conversationOnly));

  ASSERT_TRUE(
      call("trevix_action", Value{{"instruction", "Merge it"}, {"disposition", "ticketMerge"}})
          .success);
  // The call gave no ticketId, so the lease's target t1 was filled in.
  EXPECT_EQ(toJson(routed.back()),
            toJson(Value{
                {"instruction", "Merge it"}, {"disposition", "ticketMerge"}, {"ticketId", "t1"}}));
  ASSERT_TRUE(
      call("trevix_action",
           Value{{"disposition", "ticketSteering"}, {"ticketId", "shop-1"}, {"instruction", "x"}})
          .success);
  EXPECT_EQ(
      toJson(routed.back()),
      toJson(Value{{"disposition", "ticketSteering"}, {"ticketId", "t1"}, {"instruction", "x"}}));

  // The arguments come as JSON text here, and the line break inside it is plain white space to the
  // parser. The ticket "1" is text but still resolves as number 1.
  ASSERT_TRUE(call("trevix_ticket_control", R"({"action": "pause", "ticket": "1",
      "directive_quote": "pause it", "directive_message_id": 12})")
                  .success);
  // The numeric message id 12 is passed on as the text "12", so the receiver deals with one type.
  EXPECT_EQ(toJson(controlled.back()), toJson(Value{{"ticket", "t1"},
                                                    {"action", "pause"},
                                                    {"directive_quote", "pause it"},
                                                    {"directive_message_id", "12"}}));
  ASSERT_TRUE(
      call("trevix_proposal_discard", Value{{"proposal_id", "d1"}, {"directive_quote", "drop"}})
          .success);
  // A discard travels the same way as ticket control, with the proposal's id in the ticket field.
  // No ticket d1 exists in the fake, so the id is evidently passed on without a ticket lookup.
  EXPECT_EQ(toJson(controlled.back()),
            toJson(Value{{"ticket", "d1"}, {"action", "discard"}, {"directive_quote", "drop"}}));
  EXPECT_TRUE(rejections.empty());
}

TEST_F(FoundationMainChatToolsTest, RefusedActionsAreRecordedWithTheirDetail) {
  // t1 is archived, and t2 lies in project p1 but under another organization. Both can be found,
  // so the refusals below come from checks made after the lookup.
  addTicket("t1", 1, "SHOP-1").archivedAtIso8601 = "2026-12-01T00:00:00.000Z";
  addTicket("t2", 2, "SHOP-2").organizationId = "o2";
  const std::string archived = "Bad state: The ticket is archived and cannot be changed.";
  // Starts with a blank because it follows the full stop that ends the reason. The reasons have a
  // full stop of their own, hence the two in a row in the expected details.
  const std::string retried = " Your instruction remains in this conversation and can be retried.";
  struct Case {
    const char* tool;
    Value arguments;
    std::string text;
    std::string detail;
  };
  // The agent gets the bare reason, while the recorded detail adds a label and the note on
  // retrying. SHOP-1 is archived, yet the action "archive" is refused as invalid, so the action is
  // checked before the ticket's state. As that action is not a known one, the label stays the
  // general "Ticket control". The merge fails because neither the arguments nor the lease names a
  // ticket.
  const Case cases[] = {
      {"trevix_ticket_control",
       Value{{"ticket", "SHOP-1"}, {"action", "pause"}, {"directive_quote", "pause it"}}, archived,
       "Ticket pause failed: " + archived + "." + retried},
      {"trevix_ticket_control",
       Value{{"ticket", "SHOP-1"}, {"action", "archive"}, {"directive_quote", "q"}},
       "FormatException: The ticket control action is invalid.",
       "Ticket control failed: FormatException: The ticket control action is invalid.." + retried},
      {"trevix_action", Value{{"disposition", "ticketSteering"}, {"ticketId", "SHOP-2"}},
       "Bad state: This conversation can only act on its current project.",
       "Ticket follow-up failed: Bad state: This conversation can only act on its current "
       "project.." +
           retried},
      {"trevix_action", Value{{"disposition", "ticketMerge"}},
       "FormatException: ticketId is required.",
       "Ticket merge failed: FormatException: ticketId is required.." + retried},
      {"trevix_proposal_discard", Value{{"proposal_id", "d1"}},
       "FormatException: directive_quote is required.",
       "Proposal discard failed: FormatException: directive_quote is required.." + retried},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + toJson(c.arguments));
    // Emptied for each case, so that the count of one below proves that this call was recorded
    // once.
    rejections.clear();
    EXPECT_EQ(call(c.tool, c.arguments), (AgentDynamicToolResult{false, c.text}));
    ASSERT_EQ(rejections.size(), 1u);
    // The record keeps the arguments as the agent gave them, with SHOP-1 and not the resolved id.
    EXPECT_EQ(toJson(rejections[0].call),
              toJson(Value{{"tool", c.tool}, {"arguments", c.arguments}}));
    EXPECT_EQ(rejections[0].detail, c.detail);
  }
  EXPECT_TRUE(controlled.empty());
  EXPECT_TRUE(routed.empty());

  // When the recording fails too, the agent still reads the first reason, followed by the second.
  // Neither failure may hide the other, and the call still returns a result instead of throwing.
  recordingFailure = "The outcome store is closed.";
  EXPECT_EQ(
      call("trevix_ticket_control",
           Value{{"ticket", "SHOP-1"}, {"action", "pause"}, {"directive_quote", "pause it"}}),
      (AgentDynamicToolResult{false, archived + ". Its durable outcome could not be recorded: Bad "
                                                "state: The outcome store is closed."}));
}

TEST_F(FoundationMainChatToolsTest, NewerAcceptedInputSupersedesAnActionInFlight) {
  addTicket("t1", 1, "SHOP-1");
  // The source changes while the ticket is being looked up. Before the call it still equals the
  // lease's message, so a check made just at the start would let this action through; it has to be
  // made after the lookup.
  foundation->duringResolve = [this] { latestSource = "m2"; };
  EXPECT_EQ(
      call("trevix_ticket_control",
           Value{{"ticket", "t1"}, {"action", "start"}, {"directive_quote", "go"}}),
      (AgentDynamicToolResult{false, "Bad state: New user input superseded this ticket action."}));
  // The superseded action must not reach the turn, but it is recorded like other refusals.
  EXPECT_TRUE(controlled.empty());
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_THAT(rejections[0].detail, ::testing::StartsWith("Ticket start failed: "));
}

TEST_F(FoundationMainChatToolsTest, SketchTurnsReadAndWriteOnlyTheirSketch) {
  addTicket("t1", 1, "SHOP-1");
  // The lease names no target sketch here, so the sketch's id is derived from the message that
  // started the turn.
  lease.conversationId = "sketches";
  lease.messageId = "m7";
  const std::string reserved = RivuSketchConversationIdentity::reservedSketchId("m7");
  foundation->documents["projects/p1/sketches/" + reserved] = Value{
      {"id", reserved}, {"path", "…"}, {"data", {{"name", "Home"}, {"elements", Value::array()}}}};
  // A sketch read answers with the document's data alone, without its id and path, unlike
  // trevix_database_read.
  EXPECT_EQ(
      call("trevix_sketch_read", Value::object()),
      (AgentDynamicToolResult{true, toJson(Value{{"name", "Home"}, {"elements", Value::array()}},
                                           JsonStyle::Indented)}));
  // The ticket exists and the action is valid, so the refusal rests on the kind of conversation
  // alone.
  EXPECT_EQ(call("trevix_ticket_control",
                 Value{{"ticket", "t1"}, {"action", "pause"}, {"directive_quote", "q"}})
                .text,
            "Bad state: Sketch chat cannot control project tickets.");

  // The fake hands this sketch back for a write, so the answers below show the stored form and not
  // the canvas that was sent.
  foundation->savedSketch.id = reserved;
  foundation->savedSketch.name = "Home";
  const Value canvas{{"elements", Value::array({{{"id", "e1"}}})}};
  // latestSource is still m1 while the lease now has m7, and the write goes through. The check for
  // newer input that stops ticket actions does not stop this one.
  EXPECT_EQ(
      call("trevix_sketch_update", Value{{"expected_revision", "2026-12-01"}, {"canvas", canvas}}),
      (AgentDynamicToolResult{
          true, toJson(Value{{"saved", true}, {"canvas", foundation->savedSketch.toMap()}},
                       JsonStyle::Indented)}));
  EXPECT_EQ(call("trevix_sketch_create", Value{{"name", " Home "}}).text,
            toJson(Value{{"reserved", true}, {"canvas", foundation->savedSketch.toMap()}},
                   JsonStyle::Indented));
  ASSERT_EQ(foundation->sketchWrites.size(), 2u);
  EXPECT_EQ(foundation->sketchWrites[0].canvas, canvas);
  EXPECT_EQ(foundation->sketchWrites[0].expectedRevision, "2026-12-01");
  EXPECT_EQ(foundation->sketchWrites[0].lease.messageId, "m7");
  // For a create, the fake's record holds the sketch's name in this field, and it arrives trimmed.
  EXPECT_EQ(foundation->sketchWrites[1].expectedRevision, "Home");

  lease.conversationId = "sketch-s1";
  // With a target sketch set, the document is looked up under that id and no longer under the one
  // reserved for the message.
  lease.targetSketchId = "sketch-s1";
  foundation->documents["projects/p1/sketches/sketch-s1"] =
      Value{{"id", "sketch-s1"}, {"data", {{"archivedAtIso8601", "2026-12-01T00:00:00.000Z"}}}};
  EXPECT_EQ(call("trevix_sketch_read", Value::object()).text,
            "Bad state: The sketch is no longer available.");
  // An archived sketch and a deleted one give the same text, so the agent need not tell them
  // apart.
  foundation->documents.erase("projects/p1/sketches/sketch-s1");
  EXPECT_EQ(call("trevix_sketch_read", Value::object()).text,
            "Bad state: The sketch is no longer available.");
}

// The label is chosen from the recorded call alone, so it must cope with arguments that are text,
// broken or absent and still give a usable detail.
TEST(RejectedActionDetailTest, TheLabelNamesWhatWasRefused) {
  const std::exception_ptr refusal = std::make_exception_ptr(DisplayStateError("No."));
  struct Case {
    Value callMap;
    const char* label;
  };
  // Arguments that parse to a non-object, such as "[1]", give the general label even for a known
  // tool, while text that does not parse still gives "Ticket control". For an action, a title or
  // description turns a ticketSteering follow-up into a proposal, but a blank title does not
  // count. A map without a tool or arguments is itself read as an action's arguments, so a bare
  // ticketMerge is labelled "Ticket merge".
  const Case cases[] = {
      {Value{{"tool", "trevix_proposal_discard"}, {"arguments", "[1]"}}, "Trevix action"},
      {Value{{"tool", "trevix_proposal_discard"}, {"arguments", Value::object()}},
       "Proposal discard"},
      {Value{{"tool", "trevix_ticket_control"}, {"arguments", "{\"action\": \"cancel\"}"}},
       "Ticket cancellation"},
      {Value{{"tool", "trevix_ticket_control"}, {"arguments", {{"action", "complete"}}}},
       "Ticket completion"},
      {Value{{"tool", "trevix_ticket_control"}, {"arguments", "not json"}}, "Ticket control"},
      {Value{{"tool", "trevix_action"}, {"arguments", {{"disposition", "directChange"}}}},
       "Ticket creation"},
      {Value{{"tool", "trevix_action"},
             {"arguments", {{"disposition", "ticketSteering"}, {"ticketDescription", "d"}}}},
       "Ticket proposal"},
      {Value{{"tool", "trevix_action"},
             {"arguments", {{"disposition", "ticketSteering"}, {"ticketTitle", "  "}}}},
       "Ticket follow-up"},
      {Value{{"tool", "trevix_action"}, {"arguments", {{"disposition", "ticketMergeAll"}}}},
       "Review merge"},
      {Value{{"tool", "trevix_action"}, {"arguments", {{"disposition", "mainChatMerge"}}}},
       "Main Chat merge"},
      {Value{{"tool", "trevix_action"}, {"arguments", {{"disposition", "mainChatDiscard"}}}},
       "Main Chat discard"},
      {Value{{"disposition", "ticketMerge"}}, "Ticket merge"},
      {Value{{"tool", "trevix_action"}}, "Trevix action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toJson(c.callMap));
    EXPECT_EQ(FoundationMainChatTools::rejectedActionDetail(c.callMap, refusal),
              std::string(c.label) +
                  " failed: Bad state: No.. Your instruction remains in this conversation and can "
                  "be retried.");
  }
}

TEST(RejectedActionDetailTest, ALongRefusalIsCutToItsShareAndTrimmed) {
  // "é" is one UTF-16 unit in two bytes. The prefix takes 22 units of the 1934, so the reason
  // keeps 1912, and the blank that then ends it is trimmed.
  std::string reason;
  // Index 1911 is the 1912th unit, the last one that fits, so the cut leaves the blank at the very
  // end. A cut counted in bytes would keep just 956 letters.
  for (int i = 0; i < 1950; ++i) reason += (i == 1911 ? " " : "é");
  // Empty arguments give the general label, whose prefix "Trevix action failed: " is 22 units
  // long. The error's code "x" does not appear in the detail; its message does.
  const std::string detail = FoundationMainChatTools::rejectedActionDetail(
      Value{{"tool", "trevix_action"}, {"arguments", Value::object()}},
      std::make_exception_ptr(Error("x", reason)));
  // The parts are the prefix, the trimmed reason, its full stop and the closing sentence with its
  // leading blank: 22 + 1911 + 1 + 66 = 2000.
  EXPECT_EQ(text::utf16Length(detail), 22u + 1911u + 1u + 66u);
  EXPECT_THAT(detail, ::testing::StartsWith("Trevix action failed: éé"));
  EXPECT_THAT(detail, ::testing::EndsWith(
                          "éé. Your instruction remains in this conversation and can be retried."));
}

}  // namespace
}  // namespace trevix
