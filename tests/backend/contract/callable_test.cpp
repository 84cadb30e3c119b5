/*
 * Exercises the reading and writing that callables share, through a made-up callable with one
 * request and one answer. A payload is read with payloadReader and an answer with answerReader,
 * and that choice decides how a bad field is reported: invalid-argument with a path under
 * "payload", or data-loss with a path under "answer". The failure cases begin with a good sample
 * map and spoil one field of it. The remaining tests cover the identifier rule behind many of
 * those fields and the conversion between backend paths and their parts.
 */
#include "backend/contract/backend_paths.h"
#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "backend/contract/host_launch.h"
#include "backend/contract/identifiers.h"
#include "base/field_writer.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix::contract {
namespace {

using test::ThrowsCode;

// Reading a request checks the form of the proof, so the sample needs one of an accepted length;
// the five characters of "short" are refused below.
const std::string kProof(43, 'p');

// A callable as the contract shapes them: a launch, an identifier and a count each way.
struct SampleLeaseCall {
  static constexpr std::string_view kName = "sampleLease";

  struct Request {
    HostLaunch launch;
    std::string runId;
    std::int64_t fence = 0;

    Value toMap() const {
      // The 5 matches the fields written: hostId, sessionId and hostProof from the launch, then
      // runId and fence. Keep it in step when a field is added, as with the 3 in the answer.
      FieldWriter writer(5);
      launch.writeTo(writer);
      return writer.text("runId", runId).integer("fence", fence).take();
    }
    static Request fromMap(const Value& map) {
      const FieldReader r = payloadReader(map);
      // Braced initializers are evaluated from left to right, so when several fields are bad the
      // launch is reported first, then runId, then fence.
      return Request{.launch = HostLaunch::readFrom(r),
                     .runId = identifierField(r, "runId"),
                     .fence = positiveCountField(r, "fence")};
    }
  };

  struct Answer {
    std::string runId;
    std::int64_t fence = 0;
    Instant expiresAt;

    Value toMap() const {
      return FieldWriter(3)
          .text("runId", runId)
          .integer("fence", fence)
          .text("expiresAtIso8601", expiresAt.toIso8601())
          .take();
    }
    // An answer is held to looser rules than a request: runId need only be a non-empty text and
    // fence a count, where the request asks for an identifier and a positive count.
    static Answer fromMap(const Value& map) {
      const FieldReader r = answerReader(map);
      return Answer{.runId = nonEmptyText(r, "runId"),
                    .fence = countField(r, "fence"),
                    .expiresAt = instantField(r, "expiresAtIso8601")};
    }
  };
};
// Checked while compiling, so a change to what Callable asks for stops the build here before a
// test can run.
static_assert(Callable<SampleLeaseCall>);

// One spoiled map with the failure it must cause. `answer` picks the side that reads it, and so
// the error code and the first part of the path to expect.
struct ContractReadCase {
  const char* what;
  bool answer;  // the client reading an answer, else the server reading a payload
  Value map;
  const char* code;
  const char* message;
};

// Goes through the real writer, so the request cases spoil what a client would send, including the
// launch fields that lie flat beside runId and fence.
Value sampleRequest() {
  return SampleLeaseCall::Request{.launch = {.hostId = "host-1", .sessionId = "s-1",
                                             .hostProof = kProof},
                                  .runId = "run-1",
                                  .fence = 3}
      .toMap();
}

Value sampleAnswer() {
  // Spelled out as JSON and not built with toMap, so that the answer's reader meets text its own
  // writer did not produce.
  return parseJson(R"({"runId":"run-1","fence":3,"expiresAtIso8601":"2026-01-02T03:04:05Z"})");
}

// The map comes in by value: each case alters a copy of its own, and chained cases cannot affect
// one another.
Value with(Value map, const char* key, Value value) {
  map[key] = std::move(value);
  return map;
}

Value without(Value map, const char* key) {
  map.erase(key);
  return map;
}

TEST(ContractReadingTest, AFieldThatBreaksTheContractFailsWithTheSidesCodeAndItsPath) {
  // The numbers lie just outside their ranges: -1 for a count, 0 for a positive count, 161 for a
  // limit of 160. The fence "3" shows that a text is not converted to a number. An identifier that
  // is absent, of the wrong kind or too long gets the same message, so only the path tells the
  // cases apart.
  const std::vector<ContractReadCase> cases = {
      {"missing answer field", true, without(sampleAnswer(), "runId"), "data-loss",
       "expected a non-empty text at answer.runId"},
      {"mistyped answer field", true, with(sampleAnswer(), "fence", "3"), "data-loss",
       "expected number at answer.fence"},
      {"out-of-range answer field", true, with(sampleAnswer(), "fence", -1), "data-loss",
       "expected a count at answer.fence"},
      {"unparsable answer time", true, with(sampleAnswer(), "expiresAtIso8601", "soon"),
       "data-loss", "expected an ISO-8601 time at answer.expiresAtIso8601"},
      {"answer that is no map", true, Value::array(), "data-loss", "expected map at answer"},
      {"missing payload field", false, without(sampleRequest(), "sessionId"), "invalid-argument",
       "expected an identifier at payload.sessionId"},
      {"mistyped payload field", false, with(sampleRequest(), "runId", 7), "invalid-argument",
       "expected an identifier at payload.runId"},
      {"out-of-range payload field", false, with(sampleRequest(), "fence", 0),
       "invalid-argument", "expected a positive count at payload.fence"},
      {"identifier over 160 code units", false,
       with(sampleRequest(), "runId", std::string(161, 'r')), "invalid-argument",
       "expected an identifier at payload.runId"},
      {"malformed host proof", false, with(sampleRequest(), "hostProof", "short"),
       "invalid-argument", "expected a host proof at payload.hostProof"},
  };
  for (const ContractReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.answer) {
      EXPECT_THAT([&] { SampleLeaseCall::Answer::fromMap(c.map); },
                  ThrowsCode<FieldReadError>(c.code, c.message));
    } else {
      EXPECT_THAT([&] { SampleLeaseCall::Request::fromMap(c.map); },
                  ThrowsCode<FieldReadError>(c.code, c.message));
    }
  }
}

TEST(ContractReadingTest, WhatOneSideWritesTheOtherReadsBack) {
  const SampleLeaseCall::Request request = SampleLeaseCall::Request::fromMap(sampleRequest());
  EXPECT_EQ(request.toMap(), sampleRequest());
  EXPECT_EQ(request.launch.installation().hostId, "host-1");
  // Compared field by field, since the time does not come back letter for letter: "03:04:05Z" goes
  // in and "03:04:05.000Z" comes out, the same instant written with milliseconds.
  const Value answer = SampleLeaseCall::Answer::fromMap(sampleAnswer()).toMap();
  EXPECT_EQ(answer["fence"], 3);
  EXPECT_EQ(answer["expiresAtIso8601"], "2026-01-02T03:04:05.000Z");
}

TEST(ContractReadingTest, AServerReadsIdentifiersTrimmedAndSessionsUnderTheirFamilysKey) {
  Value payload = sampleRequest();
  payload["hostId"] = "  host-1 ";
  payload["hostSessionId"] = payload["sessionId"];
  // With the usual key gone, the read can succeed only through the key name passed to readFrom.
  payload.erase("sessionId");
  const HostLaunch launch = HostLaunch::readFrom(payloadReader(payload), "hostSessionId");
  EXPECT_EQ(launch.hostId, "host-1");
  EXPECT_EQ(launch.sessionId, "s-1");
}

TEST(ContractReadingTest, RecordsReadWithoutAPolicyKeepTheirOwnFailure) {
  const Value map = parseJson(R"({"name":7})");
  // A reader built directly, not through payloadReader or answerReader, belongs to neither side.
  // It throws RecordDecodeError with the code invalid_record and starts its path at the name it
  // was given.
  EXPECT_THAT([&] { FieldReader(map, ValuePath("record")).text("name"); },
              ThrowsCode<RecordDecodeError>("invalid_record", "expected text at record.name"));
}

TEST(IdentifierRuleTest, AnIdentifierIsTrimmedShortAndHasNoSlash) {
  EXPECT_EQ(trimmedIdentifier(" run-1 "), "run-1");
  // The limit is inclusive: 160 units pass, and 161 failed in the payload cases above.
  EXPECT_EQ(trimmedIdentifier(std::string(160, 'a')), std::string(160, 'a'));
  // Counted in UTF-16 code units: 80 characters outside the basic plane are 160 units.
  std::string astral;
  // Each round adds U+1F600, one character of four bytes and two code units. 81 of them make 162
  // units and are refused, although counting characters would let them through.
  for (int i = 0; i < 81; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(trimmedIdentifier(astral), std::nullopt);
  for (const char* bad : {"", "   ", "a/b"}) EXPECT_EQ(trimmedIdentifier(bad), std::nullopt) << bad;
  // isIdentifier tests the text as it stands and does not trim, so the leading space that
  // trimmedIdentifier removes makes it fail here.
  EXPECT_FALSE(isIdentifier(" run-1"));
  EXPECT_TRUE(isIdentifier("run-1"));
}

TEST(BackendPathsTest, EveryPathStartsAtTheOneRoot) {
  EXPECT_EQ(runPath("o", "r"), "ostrel/v2/organizations/o/runs/r");
  EXPECT_EQ(hostPresencePath("a", "h"), "ostrel/v2/host_presence/a/h");
  EXPECT_EQ(backendPath({"configuration", "cacheRetention"}),
            "ostrel/v2/configuration/cacheRetention");
}

TEST(BackendPathsTest, AStoredPathReadsBackIntoItsPartsBelowTheRoot) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(backendPathParts(projectPath("o", "p")),
            (Parts{"organizations", "o", "projects", "p"}));
  // Empty parts are kept and not merged, so joining the parts again gives the same path. By the
  // same rule "ostrel/v2/" yields one empty part and not an empty list.
  EXPECT_EQ(backendPathParts("ostrel/v2/a//b"), (Parts{"a", "", "b"}));
  EXPECT_EQ(backendPathParts("ostrel/v2/"), Parts{""});
  // "ostrel/v20/a" begins with the same letters as the root, so the match has to include the slash
  // after it. The bare root without that slash counts as outside, and so does a root found further
  // along the path.
  for (const char* outside :
       {"ostrel/v2", "ostrel/v20/a", "ostrel/v1/a", "other/ostrel/v2/a", ""}) {
    EXPECT_EQ(backendPathParts(outside), std::nullopt) << outside;
  }
}

}  // namespace
}  // namespace trevix::contract
