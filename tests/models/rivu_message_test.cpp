/*
 * Checks how message, attachment, sketch context and assistant message records are decoded from a
 * Value map and encoded back. Two builders supply full sample maps to the shared round trip suite,
 * and the single tests after it pin the places where decoding replaces, drops or rejects input.
 * The tests mainly call fromMap and then either read fields or call toMap and look at which keys
 * it wrote. Decoding is not equally strict for all keys: some mistyped values fall back to a
 * default while others throw, so a change to one key's reader has to keep its side of that split.
 */
#include "models/rivu_message.h"
#include "models/rivu_assistant_message.h"
#include "models/rivu_attachment.h"
#include "models/rivu_sketch_context.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

// 64 lower-case hex characters, the form that encoding writes unchanged. A shorter text, or a
// letter beyond f, would be left out by toMap and the sample would no longer come back equal.
const std::string kChecksum(64, 'a');

// Holds values that are already in encoded form, so that decoding has nothing to normalize: the
// checksum is lower case, the locator is set and the texts carry no outer spaces. A duration of 0
// may stand here because zero durations are written, whereas a width of 0 would be dropped.
Value attachmentSample() {
  // The first literal ends inside an open JSON string and the second one starts by closing it, so
  // the checksum is spliced in as plain text without escaping.
  return parseJson(R"({"id":"a1","url":"https://files/a1","name":"shot.png","mimeType":"image/png",
    "kind":"image","width":640,"height":480,"durationMilliseconds":0,"byteCount":1234,
    "checksumSha256":")" +
                   kChecksum + R"(","availability":"readyOnHost","retention":"durableEvidence",
    "transferLocator":"host://a1","ownerHostId":"h1","ownerHostSessionId":"s1",
    "hostAcknowledgedAtIso8601":"2026-01-02T03:04:05.000Z"})");
}

// Keys such as jobId appear here as explicit nulls because toMap writes them even without a value.
// Optional keys that toMap leaves out, such as agentModel or sketchContext, carry a value instead,
// since a null there would be missing after encoding.
Value messageSample() {
  Value map = parseJson(R"({"id":"m1","conversationId":"c1","author":"planner","body":"Hello",
    "createdAtIso8601":"2026-01-02T03:04:05.000Z","jobId":null,"codexThreadId":"t1",
    "codexTurnId":"u1","codexItemId":"i1","inReplyToMessageId":"m0","conversationSequence":4,
    "assistantSequence":2,"assistantMessageId":"am1","dispatchState":"queued",
    "dispatchRevision":"r1","failureMessage":null,"failureRivu":null,
    "actionReceipts":{"approve":{"at":"x"}},"agentOutputKind":"final_answer","sequence":3,
    "conversationGeneration":2,"notificationKind":null,"lifecycleKind":"errors","attachments":[],
    "isStreaming":true,"deliveryState":"delivered","deliveredAtIso8601":null,"readAtIso8601":null,
    "intent":"reviewCritique","targetTicketId":"t9",
    "sketchContext":{"projectId":"p","sketchId":"s","sketchName":"n","revision":"3","jsonPath":"j"},
    "sketchFeedbackStatus":"inability","sketchRequestMessageId":"m7","agentBackend":"codex",
    "agentModel":"gpt","agentReasoningEffort":"high","senderId":"acc","senderDisplayName":"Ann",
    "projectId":"p"})");
  // Reuses the attachment sample instead of repeating its JSON. The copyWith test counts on
  // exactly one attachment being present.
  map["attachments"].push_back(attachmentSample());
  return map;
}

// The empty message is sent through fromMap and toMap before it becomes a case, because an empty
// map gains defaults such as deliveryState "sent" and would not equal its own encoding. The bare
// attachment spells out kind, availability and retention for the same reason. googletest evaluates
// these expressions in InitGoogleTest, after kChecksum has been constructed.
INSTANTIATE_TEST_SUITE_P(
    Messages, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuAttachment>("attachment", attachmentSample()),
        roundTripCase<RivuAttachment>(
            "bare attachment",
            parseJson(R"({"id":"","url":"","name":"","mimeType":"","kind":"file",)"
                      R"("availability":"unavailable","retention":"ephemeralInput"})")),
        roundTripCase<RivuMessage>("message", messageSample()),
        roundTripCase<RivuMessage>("empty message", RivuMessage::fromMap(Value::object()).toMap()),
        roundTripCase<RivuSketchContext>(
            "sketch context",
            parseJson(
                R"({"projectId":"p","sketchId":"s","sketchName":"","revision":"","jsonPath":""})")),
        roundTripCase<RivuAssistantMessage>(
            "assistant message",
            parseJson(R"({"id":"a","sequence":2,"text":"t","phase":"final","completed":true})"))),
    roundTripCaseName);

// One bad attachment must not cost the message its other ones. The text is no map, the second
// element has a number as its checksum, and the third has just an id, so one of three elements is
// kept.
TEST(RivuAttachmentTest, ListOfMixedElementsKeepsTheDecodableOnes) {
  const Value map =
      parseJson(R"({"attachments":["text",{"id":"bad","checksumSha256":5},{"id":"only-id"}]})");
  const RivuMessage message = RivuMessage::fromMap(map);
  // Asserts instead of expecting, because indexing an empty vector on the next line would be
  // undefined behaviour.
  ASSERT_EQ(message.attachments.size(), 1u);
  const RivuAttachment& a = message.attachments[0];
  EXPECT_EQ(a.id, "only-id");
  EXPECT_EQ(a.kind, RivuAttachmentKind::file);
  EXPECT_EQ(a.url, "");
  // The map names neither availability nor retention, so the resolved getters supply them. Without
  // a url the availability becomes "unavailable"; the locator test below has a url and gets
  // "transferReady".
  EXPECT_EQ(a.resolvedAvailability(), "unavailable");
  EXPECT_EQ(a.resolvedRetention(), "ephemeralInput");
  EXPECT_TRUE(a.isEphemeralInput());
}

// Mistyped descriptive keys fall back: the text "9" is not parsed into a width, and "IMAGE" does
// not match a kind because of its case. The owner and checksum keys do not share this leniency.
TEST(RivuAttachmentTest, LenientKeysNeverFail) {
  const RivuAttachment a = RivuAttachment::fromMap(
      parseJson(R"({"id":5,"url":true,"name":[],"mimeType":{},"kind":"IMAGE","width":"9"})"));
  EXPECT_EQ(a.id, "");
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.kind, RivuAttachmentKind::file);
  EXPECT_EQ(a.width, std::nullopt);
  EXPECT_EQ(RivuAttachment::tryFromObject(Value("x")), std::nullopt);
  // A number as ownerHostId makes the whole attachment undecodable, which tryFromObject reports as
  // nullopt and not as an exception.
  EXPECT_FALSE(RivuAttachment::tryFromObject(parseJson(R"({"ownerHostId":1})")).has_value());
  // JSON text has no notation for infinity, so the map is built by hand. The value is a number and
  // passes as a type, but it cannot become an integer, hence the separate error, which
  // tryFromObject also has to turn into nullopt.
  Value nonFinite = Value::object();
  nonFinite["width"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(RivuAttachment::fromMap(nonFinite), RecordUnsupportedValueError);
  EXPECT_FALSE(RivuAttachment::tryFromObject(nonFinite).has_value());
}

// Zero means different things per key: a width of 0 is left out, a duration of 0 is written.
// Fractions are cut, so 2.7 becomes 2, and the negative byte count is dropped.
TEST(RivuAttachmentTest, SizesAndDurationsEncodeOnlyWhenInRange) {
  const Value encoded =
      RivuAttachment::fromMap(parseJson(R"({"width":0,"height":2.7,"durationMilliseconds":0,
                                          "byteCount":-4})"))
          .toMap();
  EXPECT_FALSE(encoded.contains("width"));
  EXPECT_EQ(encoded["height"], 2);
  EXPECT_EQ(encoded["durationMilliseconds"], 0);
  EXPECT_FALSE(encoded.contains("byteCount"));
}

// Outer spaces are removed and letters lowered before the length and the digits are checked. The
// second case is 67 characters long and still valid once trimmed to 64; 63 characters, or 64 times
// 'g', lead to no key at all.
TEST(RivuAttachmentTest, ChecksumIsLowerCasedOrLeftOut) {
  const std::string upper(64, 'F');
  const struct {
    std::string checksum;
    std::optional<std::string> written;
  } cases[] = {
      {upper, std::string(64, 'f')},
      {"  " + std::string(64, '0') + " ", std::string(64, '0')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(64, 'g'), std::nullopt},
  };
  for (const auto& c : cases) {
    Value map = Value::object();
    map["checksumSha256"] = c.checksum;
    const Value encoded = RivuAttachment::fromMap(map).toMap();
    // An unset expectation means that the key is absent, which differs from a key holding null.
    if (c.written) {
      EXPECT_EQ(encoded["checksumSha256"], *c.written);
    } else {
      EXPECT_FALSE(encoded.contains("checksumSha256")) << c.checksum;
    }
  }
}

// A blank locator counts as missing, so the trimmed url takes its place. The unknown availability
// "somewhere" is then replaced by "transferReady", and a blank owner id is dropped while " s " is
// written as "s".
TEST(RivuAttachmentTest, TransferLocatorFallsBackToTheUrl) {
  const Value encoded =
      RivuAttachment::fromMap(parseJson(R"({"url":"  https://x/y ","transferLocator":"  ",
                                            "availability":"somewhere","ownerHostId":" ",
                                            "ownerHostSessionId":" s "})"))
          .toMap();
  EXPECT_EQ(encoded["transferLocator"], "https://x/y");
  EXPECT_EQ(encoded["availability"], "transferReady");
  EXPECT_FALSE(encoded.contains("ownerHostId"));
  EXPECT_EQ(encoded["ownerHostSessionId"], "s");
}

// Names are trimmed but compared with case. The flag given to the availability normalizer matters
// when the name is unknown or missing: "x" with true gives "transferReady", while " consumed" with
// false stays "consumed".
TEST(RivuAttachmentTest, NormalizersOfRetentionAndAvailability) {
  EXPECT_EQ(RivuAttachmentRetention::normalize(" durableEvidence "), "durableEvidence");
  EXPECT_EQ(RivuAttachmentRetention::normalize(std::nullopt), "ephemeralInput");
  EXPECT_EQ(RivuAttachmentRetention::normalize("DurableEvidence"), "ephemeralInput");
  EXPECT_EQ(RivuAttachmentAvailability::normalize(" consumed", false), "consumed");
  EXPECT_EQ(RivuAttachmentAvailability::normalize("x", true), "transferReady");
  EXPECT_EQ(RivuAttachmentAvailability::normalize(std::nullopt, false), "unavailable");
}

// A missing, unknown, wrongly cased or non-text author gives system without an error, so a message
// cannot be taken for a user's by accident.
TEST(RivuMessageTest, AuthorDefaultsToSystem) {
  for (const char* json :
       {R"({})", R"({"author":"assistant"})", R"({"author":"User"})", R"({"author":3})"}) {
    EXPECT_EQ(RivuMessage::fromMap(parseJson(json)).author, RivuMessageAuthor::system) << json;
  }
  EXPECT_EQ(enumDebugText(RivuMessageAuthor::user), "RivuMessageAuthor.user");
}

// Planner and worker bodies that hold a JSON object are replaced by a readable text found inside
// it. A blank reply is passed over for the summary ("Sum"), and a reply of 3 for the workerBrief.
// Broken JSON and objects without a usable key stay as they are, as does JSON written by a user.
TEST(RivuMessageTest, LegacyJsonBodiesBecomeReadable) {
  const struct {
    RivuMessageAuthor author;
    std::string body;
    std::string expected;
  } cases[] = {
      {RivuMessageAuthor::planner, R"({"reply":"  Done. "})", "Done."},
      {RivuMessageAuthor::planner, R"(  {"reply":"  ","summary":"Sum"})", "Sum"},
      {RivuMessageAuthor::worker, R"({"reply":3,"workerBrief":"Brief"})", "Brief"},
      {RivuMessageAuthor::planner, R"({"reply": broken)", R"({"reply": broken)"},
      {RivuMessageAuthor::planner, R"({"other":"x"})", R"({"other":"x"})"},
      {RivuMessageAuthor::planner, "plain text", "plain text"},
      {RivuMessageAuthor::user, R"({"reply":"x"})", R"({"reply":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RivuMessage::readableLegacyAgentBody(c.body, c.author), c.expected) << c.body;
    // Repeats the case through fromMap, since the rewriting has to happen during decoding too and
    // depends on the author in the same map.
    Value map = Value::object();
    map["author"] = std::string(enumName(c.author));
    map["body"] = c.body;
    EXPECT_EQ(RivuMessage::fromMap(map).body, c.expected);
  }
}

// The two sequence keys differ on purpose in this check: sequence demands an integer and rejects
// even 1.0, while conversationSequence takes a fraction and cuts 3.9 to 3. Attachments that are
// not a list throw, although a bad element inside a list is skipped.
TEST(RivuMessageTest, NumberKindsOfSequences) {
  EXPECT_THROW(RivuMessage::fromMap(parseJson(R"({"sequence":1.0})")), RecordDecodeError);
  EXPECT_EQ(RivuMessage::fromMap(parseJson(R"({"conversationSequence":3.9})")).conversationSequence,
            3);
  EXPECT_THROW(RivuMessage::fromMap(parseJson(R"({"attachments":"x"})")), RecordDecodeError);
}

// Absence has two encodings that must not be mixed up: jobId is written as null, the keys in the
// loop are not written.
TEST(RivuMessageTest, AbsentFieldsAreNullOrLeftOut) {
  const Value encoded = RivuMessage::fromMap(Value::object()).toMap();
  EXPECT_TRUE(encoded.contains("jobId"));
  EXPECT_TRUE(encoded["jobId"].is_null());
  for (const char* key : {"agentModel", "projectId", "actionReceipts", "agentOutputKind",
                          "lifecycleKind", "sketchContext", "sketchFeedbackStatus"}) {
    EXPECT_FALSE(encoded.contains(key)) << key;
  }
  EXPECT_EQ(encoded["deliveryState"], "sent");
  EXPECT_EQ(encoded["intent"], "conversation");
}

// A list instead of a receipts map, a text instead of a context map and an unmatched status are
// all treated as absent, without failing the message.
TEST(RivuMessageTest, LenientExtrasNeverFail) {
  const RivuMessage m = RivuMessage::fromMap(
      parseJson(R"({"actionReceipts":[1],"sketchContext":"s","sketchFeedbackStatus":"Success"})"));
  EXPECT_EQ(m.actionReceipts, nullptr);
  EXPECT_EQ(m.sketchContext, nullptr);
  EXPECT_EQ(m.sketchFeedbackStatus, std::nullopt);
}

TEST(RivuMessageTest, CopyWithChangesDeliveryAndAttachments) {
  const RivuMessage m = RivuMessage::fromMap(messageSample());
  const RivuMessage failed = m.copyWith(RivuMessageDeliveryState::failed);
  EXPECT_EQ(failed.deliveryState, RivuMessageDeliveryState::failed);
  EXPECT_EQ(failed.attachments.size(), 1u);
  // Comparing the complete encoded map shows that copyWith changed the delivery state and left the
  // other encoded fields alone.
  Value expected = m.toMap();
  expected["deliveryState"] = "failed";
  EXPECT_EQ(failed.toMap(), expected);
  // An empty list that is passed in clears the attachments, whereas leaving the argument out, as
  // above, keeps them.
  const RivuMessage cleared = m.copyWith(RivuMessageDeliveryState::sending, {{}});
  EXPECT_TRUE(cleared.attachments.empty());
}

TEST(RivuAssistantMessageTest, DefaultsAndTrueTest) {
  const RivuAssistantMessage a =
      RivuAssistantMessage::fromMap(parseJson(R"({"completed":"true","sequence":2.5})"));
  EXPECT_EQ(a.phase, "commentary");
  EXPECT_FALSE(a.completed);
  EXPECT_EQ(a.sequence, 2);
}

}  // namespace
}  // namespace trevix
