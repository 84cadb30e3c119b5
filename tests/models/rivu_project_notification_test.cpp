/*
 * Checks how notification records and routes are decoded from maps or JSON payloads and encoded
 * again. Absent keys get defaults, while values of the wrong type are rejected. The shared
 * round-trip suite takes one filled record and one built by encoding the defaults; the tests after
 * it pin single fields.
 */
#include "models/rivu_project_notification.h"
#include "base/field_reader.h"

#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {}  // namespace

namespace testing {
// Inside trevix a plain testing:: means trevix::testing, so the names from GoogleTest need the
// leading colons.
INSTANTIATE_TEST_SUITE_P(
    Notifications, RecordRoundTrip,
    ::testing::Values(
        testing::roundTripCase<RivuProjectNotification>(
            "notification", parseJson(R"({"id":"n1","title":"Done","body":"Ticket finished",
                            "createdAtIso8601":"2026-01-01T00:00:00.000Z","projectId":"p1",
                            "conversationId":"c1","messageId":"m1","ticketId":"t1",
                            "route":"ticket"})")),
        testing::roundTripCase<RivuProjectNotification>(
            "empty notification", RivuProjectNotification::fromMap(Value::object()).toMap())),
    testing::roundTripCaseName);
}  // namespace testing

namespace {

TEST(RivuNotificationRouteTest, ConversationDefaultsToMainChat) {
  EXPECT_EQ(RivuNotificationRoute::fromMap(Value::object()).conversationId, "manager");
  // Null counts as absent and gives the default, but an empty string is a value and stays empty.
  EXPECT_EQ(RivuNotificationRoute::fromMap({{"conversationId", nullptr}}).conversationId,
            "manager");
  EXPECT_EQ(RivuNotificationRoute::fromMap({{"conversationId", ""}}).conversationId, "");
  EXPECT_THROW(RivuNotificationRoute::fromMap({{"notificationTitle", 1}}), RecordDecodeError);
  EXPECT_THROW(RivuProjectNotification::fromMap({{"ticketId", 7}}), RecordDecodeError);
}

TEST(RivuNotificationRouteTest, Payloads) {
  const auto empty = RivuNotificationRoute::fromPayload("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->projectId, "");
  EXPECT_EQ(empty->conversationId, "manager");
  const auto full = RivuNotificationRoute::fromPayload(
      R"({"projectId":"p","ticketId":"t","notificationTitle":"x"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->ticketId, "t");
  // A payload must parse to a JSON object: arrays, bare strings, blank text and cut-off JSON give
  // no route, and no exception escapes.
  for (const char* ignored : {"", "   ", "[1,2]", "not json", "\"text\"", "{"}) {
    SCOPED_TRACE(ignored);
    EXPECT_FALSE(RivuNotificationRoute::fromPayload(ignored).has_value());
  }
}

TEST(RivuProjectNotificationTest, EncodesNineFlatKeys) {
  const Value map = RivuProjectNotification::fromMap({{"id", "n"}}).toMap();
  // Comparing the text also fixes the key order. An absent ticketId is written as null, while an
  // absent title becomes an empty string.
  EXPECT_EQ(toJson(map),
            R"({"id":"n","title":"","body":"","createdAtIso8601":"","projectId":"",)"
            R"("conversationId":"manager","messageId":"","ticketId":null,"route":""})");
}

}  // namespace
}  // namespace trevix
