/*
 * Checks the short texts that ticket screens build from records: a ticket's label, the activity
 * signature, and the sentences for failures and counts. The label and signature cases pass plain
 * records to static functions and compare the strings that come back. The sentence cases first get
 * an unresolved text and then turn it into English with an AppStringResolver, so a lost or swapped
 * parameter shows up in the final wording.
 */
#include "tickets/presentation/ticket_activity.h"
#include "tickets/presentation/ticket_display_label.h"
#include "tickets/presentation/work_string_utils.h"

#include "board_test_records.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/app_string_resolver.h"
#include "tickets/actions/ticket_queue_removal_failure.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;

RivuProject textsProject(std::string prefix, RivuExecutionMode mode = RivuExecutionMode::running) {
  RivuProject project;
  project.id = kProject;
  project.ticketPrefix = std::move(prefix);
  project.executionMode = mode;
  return project;
}

TEST(TicketDisplayLabelTest, ThePrefixDefaultsToRivuAndNumberZeroIsKept) {
  struct Case {
    std::optional<RivuProject> project;
    std::int64_t number;
    const char* label;
  };
  // No project and an empty prefix both fall back to RIVU, so an empty prefix with 3 gives RIVU-3.
  // A given prefix keeps its case, as in shop-0.
  const Case cases[] = {{std::nullopt, 42, "RIVU-42"},
                        {textsProject("SHOP"), 7, "SHOP-7"},
                        {textsProject(""), 3, "RIVU-3"},
                        {textsProject("shop"), 0, "shop-0"}};
  for (const Case& c : cases) {
    RivuTicket t = ticket("t1", RivuTicketStatus::planned);
    t.number = c.number;
    EXPECT_EQ(TicketDisplayLabel::forTicket(t, c.project), c.label);
  }
}

TEST(TicketActivityTest, TheSignatureIsCompactOrderedJson) {
  // With nothing to report, all three keys stay: two empty arrays and a null mode.
  EXPECT_EQ(TicketActivity::signature({}, std::nullopt, {}),
            R"({"tickets":[],"executionMode":null,"jobs":[]})");

  const RivuTicket planned = ticket("b", RivuTicketStatus::planned);
  const RivuTicket cancelled = ticket("a", RivuTicketStatus::cancelled);
  const RivuTicket queued = ticket("c", RivuTicketStatus::queued);
  const RivuJob first = job("j1", "c", RivuJobStatus::queued);
  const RivuJob second = job("j2", "d", RivuJobStatus::working);
  // The jobs go in as j2, j1 and the tickets as b, c, a, while the expected arrays hold j1, j2 and
  // a, b. Ticket c is queued, so it is left out, but its job j1 still counts.
  const std::string signature =
      TicketActivity::signature({second, first}, textsProject("SHOP", RivuExecutionMode::paused),
                                {planned, queued, cancelled});
  Value expected = Value::object();
  expected["tickets"] = Value::array({cancelled.toMap(), planned.toMap()});
  expected["executionMode"] = "paused";
  expected["jobs"] = Value::array({first.toMap(), second.toMap()});
  EXPECT_EQ(signature, toJson(expected));
  // The order of the inputs does not matter; a ticket that moves on leaves the tickets.
  EXPECT_EQ(
      TicketActivity::signature({first, second}, textsProject("SHOP", RivuExecutionMode::paused),
                                {cancelled, queued, planned}),
      signature);
  // With b queued like c, the tickets array holds a alone, so the signature has to differ.
  RivuTicket moved = planned;
  moved.status = RivuTicketStatus::queued;
  EXPECT_NE(
      TicketActivity::signature({first, second}, textsProject("SHOP", RivuExecutionMode::paused),
                                {cancelled, queued, moved}),
      signature);
}

TEST(WorkStringUtilsTest, TextsNameTheirParametersAndAQueueRemovalItsCause) {
  const AppStringResolver resolver;
  const std::exception_ptr cause = std::make_exception_ptr(
      RivuFoundationException("permission-denied", "remove-queued-ticket", "Denied."));
  // The ending is taken from ActionableErrorText instead of being written out, so these checks
  // don't depend on its wording.
  const std::string readable = ActionableErrorText::readable(cause).resolve(resolver);
  // The removal failure wraps the same cause, so both messages end alike and differ in the
  // sentence before it.
  const std::exception_ptr removal = std::make_exception_ptr(TicketQueueRemovalFailure(cause));

  EXPECT_EQ(WorkStringUtils::ticketActionError(cause, "SHOP-4").resolve(resolver),
            "Could not update SHOP-4. " + readable);
  EXPECT_EQ(WorkStringUtils::ticketActionError(removal, "SHOP-4").resolve(resolver),
            "Could not remove SHOP-4 from the queue. Your ticket and saved work are still "
            "available. " +
                readable);
  EXPECT_EQ(WorkStringUtils::completedDeleteError(cause).resolve(resolver),
            "Could not remove completed tickets. " + readable);
  EXPECT_EQ(WorkStringUtils::queueAllPlannedError(cause).resolve(resolver),
            "Could not queue planned tickets. " + readable);
  EXPECT_EQ(WorkStringUtils::subjectiveCalls(3).resolve(resolver), "3 subjective calls");
  // The label comes out ahead of the status although it is passed second.
  EXPECT_EQ(WorkStringUtils::ticketDetailsMetadata(StringValue::string("Queued"), "SHOP-4")
                .resolve(resolver),
            "SHOP-4 Queued");
}

}  // namespace
}  // namespace trevix
