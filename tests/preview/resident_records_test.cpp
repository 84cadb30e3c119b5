// The records that the preview service, the native window service and the preview engine
// exchange: the identity's rules and keys, the configuration's and the native description's
// maps, the native event, the user's intent and the bridge failure's text.

#include "preview/resident/preview_bridge_event.h"
#include "preview/resident/preview_bridge_exception.h"
#include "preview/resident/preview_instance_description.h"
#include "preview/resident/preview_user_intent.h"
#include "shell/preview_entry/preview_instance_configuration.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace resident_records_test {

using test::ThrowsCode;

// Rows with four expected texts must succeed and rows with two must fail. Blanks around each field
// are trimmed, project and owner become lower case, the ticket becomes upper case, and the session
// keeps its case. The third row leaves both ticket and owner empty, and the ticket is the one
// reported because it is checked first.
TEST(PreviewInstanceIdentityTest, FieldsAreNormalisedInOrderAndTheFirstEmptyOneFails) {
  struct Case {
    const char* project;
    const char* ticket;
    const char* owner;
    const char* session;
    // The normalised fields, or the failing field and its sentence.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {" App ", " code-12 ", "User", " Session-1 ", {"app", "CODE-12", "user", "Session-1"}},
      {"", "t", "o", "s", {"project", "Project is required."}},
      {"p", "  ", "", "s", {"ticket", "Ticket is required."}},
      {"p", "t", "\t", "s", {"owner", "Owner is required."}},
      {"p", "t", "o", " \n", {"session", "Session is required."}},
  };
  for (const Case& c : cases) {
    // The last expected text labels the row: the session when it succeeds, the sentence when it
    // fails.
    SCOPED_TRACE(c.expected.back());
    // The size of the expected list tells the two kinds of row apart, so a new row must keep to
    // four or two entries.
    if (c.expected.size() == 4) {
      const PreviewInstanceIdentity identity(c.project, c.ticket, c.owner, c.session);
      EXPECT_EQ((std::vector<std::string>{identity.project(), identity.ticket(), identity.owner(),
                                          identity.session()}),
                c.expected);
      continue;
    }
    try {
      PreviewInstanceIdentity(c.project, c.ticket, c.owner, c.session);
      // Reached only when the constructor accepted a row that should fail. An exception of another
      // type is not caught here and fails the test by itself.
      ADD_FAILURE() << "no failure";
    } catch (const PreviewRecordArgumentError& error) {
      EXPECT_EQ(error.name(), c.expected[0]);
      EXPECT_EQ(error.message(), c.expected[1]);
    }
  }
  const PreviewInstanceIdentity normalised(" App ", " code-12 ", "User", " Session-1 ");
  EXPECT_TRUE(normalised.isUser());
  // The owner alone does not make a desktop user: the session must be "user-desktop" as well, and
  // here it is "Session-1".
  EXPECT_FALSE(normalised.isDesktopUser());
  EXPECT_TRUE(PreviewInstanceIdentity("a", "b", "user", "user-desktop").isDesktopUser());
}

// The full key is a JSON array of the four normalised fields, and the user ticket key holds the
// first two. Equality follows the normalised fields, so spelling that normalisation removes cannot
// split one instance into two.
TEST(PreviewInstanceIdentityTest, KeysAreCompactJsonThatNeverEscapesTheSolidus) {
  const PreviewInstanceIdentity user = PreviewInstanceIdentity::user("App", "code-7");
  EXPECT_EQ(user.key(), R"(["app","CODE-7","user","user"])");
  EXPECT_EQ(user.userTicketKey(), R"(["app","CODE-7"])");
  const PreviewInstanceIdentity agent("app", "CODE-7", "agent-1", "s");
  // An agent's instance shares the user ticket key of its project and ticket, which links it to
  // the user's instance while the full keys stay different.
  EXPECT_EQ(agent.userTicketKey(), user.userTicketKey());
  EXPECT_NE(agent.key(), user.key());
  // Case of the session matters; case of the other fields does not.
  EXPECT_EQ(PreviewInstanceIdentity("APP", "code-7", "USER", "user"), user);
  EXPECT_NE(PreviewInstanceIdentity("app", "CODE-7", "user", "User"), user);
  // The key the native side compares must be made from the same text: "/" and text beyond ASCII
  // stay as they are, quotes are escaped.
  const PreviewInstanceIdentity slashed("org/app", "t-1", "user", "été \"s\"");
  EXPECT_EQ(slashed.key(), R"(["org/app","T-1","user","été \"s\""])");
  // The map also carries the two derived keys. Reading it back must give the same key, although
  // the fields pass through the normalisation a second time.
  EXPECT_EQ(PreviewInstanceIdentity::fromMap(slashed.toMap()).key(), slashed.key());
  EXPECT_EQ(slashed.toMap(), (Value{{"project", "org/app"},
                                    {"ticket", "T-1"},
                                    {"owner", "user"},
                                    {"session", "été \"s\""},
                                    {"key", slashed.key()},
                                    {"userTicketKey", R"(["org/app","T-1"])"}}));
  // A missing field fails its rule; a field that is not text fails the decode.
  EXPECT_THAT(
      [] {
        // An absent ticket is treated like an empty one and so gives the same sentence. The
        // project is present, which makes the ticket the first field to fail.
        PreviewInstanceIdentity::fromMap(Value{{"project", "p"}});
      },
      ThrowsCode("invalid_argument", "Ticket is required."));
  EXPECT_THAT(
      [] {
        // A number is not turned into text: project 1 is refused as a malformed record before the
        // rule about empty fields matters.
        PreviewInstanceIdentity::fromMap(
            Value{{"project", 1}, {"ticket", "t"}, {"owner", "o"}, {"session", "s"}});
      },
      ThrowsCode("invalid_record"));
}

// A valid identity in its written form, shared by the tests below. The ticket "t-1" is stored
// there as "T-1".
Value identityMap() {
  return PreviewInstanceIdentity("app", "t-1", "user", "user").toMap();
}

// Covers three things in turn: the presentation's rules, which malformed parts are tolerated and
// which are refused, and the written form with its order of keys.
TEST(PreviewInstanceConfigurationTest, DecodesWithItsDefaultsAndWritesItsKeysInOrder) {
  struct Case {
    const char* name;
    Value presentation;
    // The normalised presentation, or empty when the decode fails.
    std::string expected;
  };
  // An absent presentation falls back to "phone", but an empty one is an error, so the default
  // covers only a missing key.
  const Case cases[] = {
      {"absent", Value(), "phone"},
      {"desktop with blanks", " Desktop ", "desktop"},
      {"tablet", "tablet", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value map{{"identity", identityMap()}};
    // A null in the table means that the key is left out altogether, not that a null is stored
    // under it.
    if (!c.presentation.is_null()) map["presentation"] = c.presentation;
    if (c.expected.empty()) {
      EXPECT_THAT([&] { PreviewInstanceConfiguration::fromMap(map); },
                  ThrowsCode("invalid_argument", PreviewPresentationValues::kInvalid));
    } else {
      EXPECT_EQ(PreviewInstanceConfiguration::fromMap(map).presentation(), c.expected);
    }
  }

  // Optional parts are read leniently: the entry 3 is dropped from the messages because it is not
  // a map, a message without an author gets "system", and a cache that is not a map counts as
  // absent.
  const PreviewInstanceConfiguration decoded = PreviewInstanceConfiguration::fromMap(
      Value{{"identity", identityMap()},
            {"messages", Value::array({Value{{"body", "Hello"}}, 3})},
            {"workspaceCache", "not a map"}});
  ASSERT_EQ(decoded.messages().size(), 1u);
  EXPECT_EQ(decoded.messages()[0], (PreviewMessage{.author = "system", .body = "Hello"}));
  EXPECT_EQ(decoded.sourceVersion(), 0);
  EXPECT_FALSE(decoded.workspaceCache().has_value());
  EXPECT_THAT(
      [] {
        // The identity gets no such leniency. A value that is not a map fails the whole decode,
        // since no instance could be named without it.
        PreviewInstanceConfiguration::fromMap(Value{{"identity", "x"}});
      },
      ThrowsCode("format_error", PreviewInstanceConfiguration::kIdentityUnavailable));
  EXPECT_THAT(
      [] {
        // A whole number written as a real is refused as well: 4.0 does not pass for the integer
        // 4.
        PreviewInstanceConfiguration::fromMap(
            Value{{"identity", identityMap()}, {"sourceVersion", 4.0}});
      },
      ThrowsCode("invalid_record"));

  const PreviewInstanceConfiguration made(PreviewInstanceIdentity::user("app", "t-1"),
                                          {.projectName = "app",
                                           .ticketTitle = "Title",
                                           .stateLabel = "Phone preview",
                                           .sourceRevision = "current",
                                           .sourceGeneration = 1,
                                           .presentation = "Desktop",
                                           .workspaceCache = Value{{"chat", Value::object()}},
                                           .messages = {PreviewMessage{.body = "m"}}});
  const Value map = made.toMap();
  std::vector<std::string> keys;
  // The keys are collected in the order in which the map yields them, so this check depends on
  // Value keeping the order of insertion.
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("identity", "projectName", "ticketTitle", "stateLabel",
                                           "sourceRevision", "sourceVersion", "sourceGeneration",
                                           "presentation", "workspaceCache", "messages"));
  // The version was not set above, yet it is written, and as an integer. Written as a real, it
  // would be refused by the decoder, as the 4.0 case shows.
  EXPECT_TRUE(map.at("sourceVersion").is_number_integer());
  EXPECT_EQ(map.at("presentation"), "desktop");
  // An argument without a value keeps the old field, so only the revision changes in the copy.
  const PreviewInstanceConfiguration copied = made.copyWith("abc", std::nullopt);
  EXPECT_EQ(copied.sourceRevision(), "abc");
  EXPECT_EQ(copied.stateLabel(), "Phone preview");
  EXPECT_EQ(PreviewInstanceConfiguration::fromMap(map).toMap(), map);
}

// A description needs only its identity; the flags default to false and the revision to 0. Keys
// that it does not know are dropped and do not come back when it is written.
TEST(PreviewInstanceDescriptionTest, KeepsItsKeysAndReadsAnyNumberAsAReal) {
  const PreviewInstanceDescription bare =
      PreviewInstanceDescription::fromMap(Value{{"identity", identityMap()}});
  EXPECT_EQ(bare.revision, 0);
  EXPECT_FALSE(bare.configured || bare.ready || bare.visible);
  EXPECT_EQ(bare.toMap().size(), 7u);

  const PreviewInstanceDescription full =
      PreviewInstanceDescription::fromMap(Value{{"identity", identityMap()},
                                                {"instanceKey", "ignored"},
                                                {"revision", 3},
                                                {"ready", true},
                                                {"windowWidth", 433},
                                                {"configureToReadyMilliseconds", 12.5},
                                                {"resizable", true},
                                                {"failure", "Broken."}});
  // The width arrives as the integer 433 and is kept as 433.0, then written as a real.
  // Measurements accept both kinds of number, unlike the configuration's version.
  EXPECT_EQ(full.windowWidth, 433.0);
  EXPECT_EQ(full.configureToReadyMilliseconds, 12.5);
  const Value written = full.toMap();
  EXPECT_FALSE(written.contains("instanceKey"));
  EXPECT_FALSE(written.contains("resizable"));
  EXPECT_TRUE(written.at("windowWidth").is_number_float());
  EXPECT_EQ(written.at("failure"), "Broken.");

  EXPECT_THAT(
      [] {
        PreviewInstanceDescription::fromMap(Value{{"revision", 1}});
      },
      ThrowsCode("format_error", PreviewInstanceDescription::kIdentityMissing));
  EXPECT_THAT(
      [] {
        // Only a missing flag falls back to false. A flag of the wrong type, such as "yes", fails
        // the decode.
        PreviewInstanceDescription::fromMap(Value{{"identity", identityMap()}, {"ready", "yes"}});
      },
      ThrowsCode("invalid_record"));
}

// The event's own identity comes first and the one inside its description is the substitute. With
// neither, the event cannot be assigned to an instance and is refused.
TEST(PreviewBridgeEventTest, TakesTheIdentityFromTheEventElseFromItsDescription) {
  const PreviewBridgeEvent fromDescription = PreviewBridgeEvent::fromMap(
      Value{{"event", "ready"}, {"description", Value{{"identity", identityMap()}}}});
  EXPECT_EQ(fromDescription.identity.key(), R"(["app","T-1","user","user"])");
  ASSERT_TRUE(fromDescription.description.has_value());
  const PreviewBridgeEvent own = PreviewBridgeEvent::fromMap(
      Value{{"identity", PreviewInstanceIdentity("b", "t", "agent", "s").toMap()},
            {"revision", 2},
            {"failure", "Gone."}});
  // A missing event name is no error and reads as an empty text, so code that handles events must
  // expect it.
  EXPECT_EQ(own.event, "");
  EXPECT_EQ(own.identity.owner(), "agent");
  EXPECT_EQ(own.failure, "Gone.");
  EXPECT_THAT(
      [] {
        PreviewBridgeEvent::fromMap(Value{{"event", "ready"}});
      },
      ThrowsCode("format_error", PreviewBridgeEvent::kIdentityMissing));
  EXPECT_THAT(
      [] {
        // The identity is valid here, so the failure comes from the revision alone: 1.5 is not an
        // integer.
        PreviewBridgeEvent::fromMap(Value{{"identity", identityMap()}, {"revision", 1.5}});
      },
      ThrowsCode("invalid_record"));
}

TEST(PreviewUserIntentTest, CarriesTheWishAsBothKeysAndTheBridgeFailureReadsAsItsCall) {
  const PreviewUserIntent intent{
      .identity = PreviewInstanceIdentity::user("app", "t"), .desiredOpen = true, .revision = 3};
  // One wish is written under two keys, and both must carry the same value for every intent.
  EXPECT_EQ(intent.toMap(), (Value{{"identity", intent.identity.toMap()},
                                   {"desiredVisible", true},
                                   {"desiredOpen", true},
                                   {"revision", 3}}));
  // The text has the form "call (code): message", which keeps the call and the code readable
  // wherever only the text is shown.
  EXPECT_EQ(
      PreviewBridgeException("create", "preview_revision_conflict",
                             "Dispose the existing preview revision before creating a new one.")
          .text(),
      "create (preview_revision_conflict): Dispose the existing preview revision before "
      "creating a new one.");
}

}  // namespace resident_records_test
}  // namespace trevix
