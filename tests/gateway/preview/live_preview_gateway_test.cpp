/*
 * Checks the gateway's own share of a call: how it trims and shapes payloads, which answers it
 * accepts and how it turns errors into RivuFoundationException. The scripted gateway takes its
 * answers from callables, so a test sets the answer first, makes the call and then inspects the
 * recorded payload. The real gateway reads the embedded backend's documents, which seedRequest
 * puts there beforehand. The origin rule at the end is tested on its own, without a backend.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/preview/rivu_live_preview_gateway_impl.h"
#include "gateway/preview/rivu_live_preview_origin.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix::test {
namespace {

using ::testing::HasSubstr;

// Signed in by SetUp and also part of the path seedRequest writes to. The two must agree, or the
// real gateway would not find the documents.
constexpr const char* kAccount = "viewer";
constexpr const char* kRequestId = "request-1";
// Expected where a callable answers not-found or unimplemented with a blank message.
constexpr const char* kDeploying =
    "The deployed Trevix Rivu service does not support this action yet. It is behind the app and "
    "needs to finish deploying.";

// A request map the gateway accepts. Tests spoil it by erasing one field; losing the expiry or the
// host id is enough to make the answer invalid.
Value requestMap(const std::string& id = kRequestId) {
  return Value{{"id", id},
               {"organizationId", "org-1"},
               {"projectId", "project-1"},
               {"hostId", "host-1"},
               {"state", "pending"},
               {"expiresAtIso8601", "2030-01-01T00:00:00.000Z"}};
}

// The client-side conventions, against scripted answers.
class LivePreviewConventionsTest : public EmbeddedBackendTest {
 protected:
  void SetUp() override { signIn(kAccount); }

  // The value is captured by copy, so repeated calls get the same answer. The loops below call
  // this once per case and rely on the newest script replacing the one before.
  void answer(const std::string& callable, Value value) {
    callables->script(callable, [value](const Value&) { return value; });
  }

  // The blank host id and the padded organization id exercise the trimming: the first must vanish
  // from the payload, the second must arrive as org-1.
  RivuLivePreviewAsk ask() const {
    return RivuLivePreviewAsk{.hostId = " ",
                              .idempotencyKey = "key-1",
                              .keepAlive = true,
                              .organizationId = " org-1 ",
                              .projectId = "project-1",
                              .surfaceId = std::nullopt};
  }

  // A document of the account's requests, as the backend writes it.
  void seedRequest(const std::string& id, const Value& fields) {
    Value data = requestMap(id);
    // The id is the last part of the document's path and is not kept as a field; requestDocument
    // puts it back into the map on reading.
    data.erase("id");
    data["surfaceId"] = "surface-1";
    // The caller's fields go in last, so they override the defaults, including the state, the host
    // and the surface.
    for (const auto& [key, value] : fields.items()) data[key] = value;
    // Written on the server side, because a client's own write to a request document is refused,
    // as the end-to-end tests show.
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference("ostrel/v2/accounts/" + std::string(kAccount) +
                                         "/livePreviewRequests/" + id),
                       SetMode::Overwrite,
                       documentDataFromValue(data),
                       {}}},
        {});
  }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<RivuLivePreviewGatewayImpl> scripted =
      RivuLivePreviewGatewayImpl::create(withScriptedCallables(), clock, telemetry);
  std::shared_ptr<RivuLivePreviewGatewayImpl> real =
      RivuLivePreviewGatewayImpl::create(backend, clock, telemetry);
};

TEST_F(LivePreviewConventionsTest, TheRequestPayloadLeavesOutBlankHostAndSurface) {
  answer("requestLivePreview", Value{{"request", requestMap()}});
  const RivuLivePreviewRequestResult result = runTask(scripted->request(ask()));
  ASSERT_TRUE(result.request);
  EXPECT_EQ(result.request->id, kRequestId);
  ASSERT_EQ(callables->calls.size(), 1u);
  // Comparing the whole payload also catches surplus keys: a blank hostId or a null surfaceId
  // would fail here.
  EXPECT_EQ(callables->calls[0].payload, (Value{{"organizationId", "org-1"},
                                                {"projectId", "project-1"},
                                                {"idempotencyKey", "key-1"},
                                                {"keepAlive", true}}));
}

TEST_F(LivePreviewConventionsTest, ARequestAnswerIsEitherASelectionOfTwoHostsOrARequest) {
  const Value two = Value::array({Value{{"hostId", "host-1"}}, Value{{"hostId", "host-2"}}});
  // Only the first of the three entries counts. The second has no host id and the third is no map,
  // so one host remains, fewer than the two a selection needs.
  const Value oneNamed =
      Value::array({Value{{"hostId", "host-1"}}, Value{{"displayName", "no id"}}, "host-3"});
  struct Case {
    const char* name;
    Value answer;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a selection of two", Value{{"selectionRequired", true}, {"eligibleHosts", two}}, true},
      {"a request", Value{{"selectionRequired", false}, {"request", requestMap()}}, true},
      {"both",
       Value{{"selectionRequired", true}, {"eligibleHosts", two}, {"request", requestMap()}},
       false},
      {"a selection of one",
       Value{{"selectionRequired", true},
             {"eligibleHosts", Value::array({Value{{"hostId", "h"}}})}},
       false},
      {"hosts without an id dropped before counting",
       Value{{"selectionRequired", true}, {"eligibleHosts", oneNamed}}, false},
      {"selection not exactly true", Value{{"selectionRequired", "true"}, {"eligibleHosts", two}},
       false},
      {"neither", Value::object(), false},
      {"a request without expiry",
       Value{{"request",
              [] {
                // The lambda is called on the spot, since erasing a field takes statements that an
                // initializer list cannot hold.
                Value map = requestMap();
                map.erase("expiresAtIso8601");
                return map;
              }()}},
       false},
      {"not a map", Value::array(), false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; the cases share the same assertions, so the position
    // alone would not tell them apart.
    SCOPED_TRACE(c.name);
    answer("requestLivePreview", c.answer);
    if (c.valid) {
      EXPECT_NO_THROW(runTask(scripted->request(ask())));
    } else {
      // A badly shaped answer fails as a whole with data-loss; the caller never gets a partly
      // filled result.
      EXPECT_THAT(scripted->request(ask()), FailsWithCode("data-loss"));
    }
  }
  // The loop only shows that a selection is accepted. This checks that both hosts reach the
  // caller.
  answer("requestLivePreview", Value{{"selectionRequired", true}, {"eligibleHosts", two}});
  EXPECT_EQ(runTask(scripted->request(ask())).eligibleHosts.size(), 2u);
}

TEST_F(LivePreviewConventionsTest, BootstrapAddressesAndLinksMustHaveTheirExactForm) {
  struct Case {
    // Holds the address under test; the link cases further down reuse the type and keep their link
    // in this field.
    std::string bootstrap;
    bool valid;
  };
  const std::string tunnel = "https://a.quick-tunnel.trevix-rivu.net";
  // Port 443 may be written out because it is the default of https, while 8443 is refused. The
  // bare tunnel domain fails too, as a name has to stand in front of it. A user part, a query, a
  // missing fragment and another path are refused as well.
  const std::vector<Case> cases = {
      {tunnel + "/.trevix/live-preview/bootstrap#capability=x", true},
      {tunnel + ":443/.trevix/live-preview/bootstrap#capability=x", true},
      {tunnel + ":8443/.trevix/live-preview/bootstrap#capability=x", false},
      {"https://user@a.quick-tunnel.trevix-rivu.net/.trevix/live-preview/bootstrap#c=x", false},
      {tunnel + "/.trevix/live-preview/bootstrap?x=1#capability=x", false},
      {tunnel + "/.trevix/live-preview/bootstrap", false},
      {"https://a.example.net/.trevix/live-preview/bootstrap#capability=x", false},
      {"https://quick-tunnel.trevix-rivu.net/.trevix/live-preview/bootstrap#capability=x", false},
      {"http://a.quick-tunnel.trevix-rivu.net/.trevix/live-preview/bootstrap#capability=x", false},
      {tunnel + "/other#capability=x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootstrap);
    // The other fields are valid and match the request in each pass, so a refusal can only come
    // from the address.
    answer("createLivePreviewAccess", Value{{"requestId", kRequestId},
                                            {"capability", "cap"},
                                            {"bootstrapUrl", c.bootstrap},
                                            {"expiresAtIso8601", "2030-01-01T00:00:00Z"}});
    if (c.valid) {
      // The padded id must be trimmed before it is compared with the answer's requestId. The
      // address comes back exactly as sent, with :443 still in it where it was given.
      EXPECT_EQ(runTask(scripted->createAccess(" request-1 ")).bootstrapUrl, c.bootstrap);
    } else {
      EXPECT_THAT(scripted->createAccess(kRequestId),
                  FailsWithCode("data-loss",
                                "The live Preview backend returned an invalid "
                                "response."));
    }
  }
  // The address is the accepted one and only the request id differs, so this shows that an answer
  // for another request is refused.
  answer("createLivePreviewAccess", Value{{"requestId", "request-2"},
                                          {"capability", "cap"},
                                          {"bootstrapUrl", cases.front().bootstrap},
                                          {"expiresAtIso8601", "2030-01-01T00:00:00Z"}});
  EXPECT_THAT(scripted->createAccess(kRequestId), FailsWithCode("data-loss"));

  // A link needs https, a host on the functions domain, the exact path and a fragment. Each
  // refused entry breaks one of these.
  const std::vector<Case> links = {
      {"https://x.functions.trevix-rivu.net/openLivePreview#access=abc", true},
      {"https://x.functions.trevix-rivu.net/openLivePreview", false},
      {"https://x.functions.trevix-rivu.net/other#access=abc", false},
      {"http://x.functions.trevix-rivu.net/openLivePreview#access=abc", false},
      {"https://x.example.net/openLivePreview#access=abc", false},
  };
  for (const Case& c : links) {
    SCOPED_TRACE(c.bootstrap);
    answer("createLivePreviewLink", Value{{"url", c.bootstrap}});
    if (c.valid) {
      EXPECT_EQ(runTask(scripted->createLink(kRequestId)), c.bootstrap);
    } else {
      EXPECT_THAT(scripted->createLink(kRequestId),
                  FailsWithCode("data-loss", HasSubstr("invalid response")));
    }
  }
}

TEST_F(LivePreviewConventionsTest, BackendRefusalsKeepTheirCodeAndGetASentenceWhenBlank) {
  struct Case {
    std::string code;
    std::string message;
    std::string expected;
  };
  // The code alone cannot tell a callable that is not deployed from a request that does not exist,
  // so the message decides: not-found with a text keeps that text, trimmed, and without one it
  // gets the deploying sentence. A blank failed-precondition gets the general sentence instead.
  const std::vector<Case> cases = {
      {"not-found", "", kDeploying},
      {"unimplemented", "  ", kDeploying},
      {"not-found", " This Preview request does not exist. ",
       "This Preview request does not exist."},
      {"failed-precondition", "", "The live Preview operation failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.message);
    callables->script("createLivePreviewLink",
                      [c](const Value&) -> Value { throw CallableError(c.code, c.message); });
    // The operation is checked as well. It is the gateway's own name for the step, not the name of
    // the callable.
    EXPECT_THAT(
        scripted->createLink(kRequestId),
        test::FailsWithErrorThat<RivuFoundationException>(::testing::AllOf(
            ::testing::Property(&RivuFoundationException::code, c.code),
            ::testing::Property(&RivuFoundationException::message, c.expected),
            ::testing::Property(&RivuFoundationException::operation, "create-live-preview-link"))));
  }
  // An exception that is no CallableError has no code to keep, so it becomes unknown. Its text,
  // "boom", is replaced by a fixed sentence.
  callables->script("createLivePreviewLink",
                    [](const Value&) -> Value { throw std::runtime_error("boom"); });
  EXPECT_THAT(scripted->createLink(kRequestId),
              FailsWithCode("unknown", "The live Preview operation failed unexpectedly."));
  // An answer that is no map names the callable.
  answer("createLivePreviewLink", Value("https://x"));
  EXPECT_THAT(scripted->createLink(kRequestId), FailsWithCode("data-loss"));
}

TEST_F(LivePreviewConventionsTest, RedeemingNeedsTheExpectedRelaySession) {
  const RivuHostLaunchIdentity identity("host-1", "session-1", std::string(43, 'a'));
  struct Case {
    Value answer;
    bool redeemed;
  };
  // Only the boolean true together with the expected relay session counts. The text "true" and a
  // foreign session read as false, not as an error.
  const std::vector<Case> cases = {
      {Value{{"redeemed", true}, {"relaySessionId", "relay-1"}}, true},
      {Value{{"redeemed", true}, {"relaySessionId", "relay-2"}}, false},
      {Value{{"redeemed", "true"}, {"relaySessionId", "relay-1"}}, false},
      {Value{{"redeemed", false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    answer("redeemLivePreviewAccess", c.answer);
    EXPECT_EQ(runTask(scripted->redeemAccess(" cap ", identity, "relay-1")), c.redeemed);
  }
  // The expected relay session is not part of the payload: the gateway compares it with the
  // session in the answer.
  EXPECT_EQ(callables->calls.back().payload, (Value{{"hostId", "host-1"},
                                                    {"hostSessionId", "session-1"},
                                                    {"hostProof", std::string(43, 'a')},
                                                    {"capability", "cap"}}));
}

TEST_F(LivePreviewConventionsTest, HostCallsSendTheLaunchAndCheckTheReturnedRequest) {
  const RivuHostLaunchIdentity identity("host-1", "session-1", std::string(43, 'p'));
  // This answer still says pending although readiness is being reported. It is accepted, so the
  // gateway checks that the request is complete and not that its state fits the call.
  answer("reportLivePreviewReady", Value{{"request", requestMap()}});
  runTask(scripted->reportReady(identity, RivuLivePreviewReady{.publicUrl = " https://x.test ",
                                                               .relaySessionId = " relay-1 ",
                                                               .requestId = kRequestId,
                                                               .sourceRevision = " abc "}));
  // The launch adds its host id, session id and proof to the report, and the padded text fields
  // arrive trimmed.
  EXPECT_EQ(callables->calls.back().payload, (Value{{"hostId", "host-1"},
                                                    {"hostSessionId", "session-1"},
                                                    {"hostProof", std::string(43, 'p')},
                                                    {"requestId", kRequestId},
                                                    {"relaySessionId", "relay-1"},
                                                    {"sourceRevision", "abc"},
                                                    {"publicUrl", "https://x.test"}}));
  // A progress answer carries nothing the host needs; the phase goes as the feature named it.
  answer("reportLivePreviewProgress", Value::object());
  runTask(scripted->reportProgress(identity, "connectingRelay", kRequestId));
  EXPECT_EQ(callables->calls.back().payload["phase"], "connectingRelay");

  Value incomplete = requestMap();
  incomplete.erase("hostId");
  answer("claimLivePreviewRequest", Value{{"request", incomplete}});
  EXPECT_THAT(scripted->claim(identity, kRequestId),
              FailsWithCode("data-loss", "The live Preview backend returned an invalid response."));
  answer("stopLivePreview", Value{{"request", "stopped"}});
  EXPECT_THAT(scripted->stop(kRequestId, std::nullopt), FailsWithCode("data-loss"));
  // The payload was recorded although the answer was then refused. A stop without a launch sends
  // the request id alone, with none of the host fields.
  EXPECT_EQ(callables->calls.back().payload, (Value{{"requestId", kRequestId}}));
  // A slash separates the parts of a document path, so it cannot belong to an id. The scripted
  // answer for this callable is still the incomplete request; getting invalid-argument and not
  // data-loss shows that the id is checked before the answer is.
  EXPECT_THAT(scripted->claim(identity, "a/b"), FailsWithCode("invalid-argument"));
}

TEST_F(LivePreviewConventionsTest, ABrowserVerificationNeedsATokenAndAnExpiry) {
  // The fraction is cut off, not rounded: 1700000000123.9 becomes 1700000000123, both in
  // expireTime and in the map written back.
  answer("verifyPreviewBrowser", Value{{"token", "t"}, {"expireTimeMillis", 1700000000123.9}});
  const RivuPreviewBrowserVerification verification =
      runTask(scripted->verifyBrowser("org-1", "project-1", "surface-1"));
  EXPECT_EQ(verification.expireTime, Instant::fromMillisecondsSinceEpoch(1700000000123));
  EXPECT_EQ(verification.toMap(),
            (Value{{"token", "t"}, {"expireTimeMillis", std::int64_t{1700000000123}}}));
  // An expiry given as text is not parsed, and a missing one is not replaced by a default; both
  // make the answer invalid.
  for (const Value& bad :
       {Value{{"token", ""}, {"expireTimeMillis", 1}},
        Value{{"token", "t"}, {"expireTimeMillis", "1"}}, Value{{"token", "t"}}}) {
    answer("verifyPreviewBrowser", bad);
    EXPECT_THAT(scripted->verifyBrowser("org-1", "project-1", "surface-1"),
                FailsWithCode("data-loss"));
  }
  EXPECT_THAT(scripted->verifyBrowser("org-1", "a/b", "surface-1"),
              FailsWithCode("invalid-argument"));
}

TEST_F(LivePreviewConventionsTest, OnlyKeptAliveOrUnexpiredReadyRequestsAreReused) {
  // Both instants are derived from the clock the gateway was given, so they stay past and future
  // whatever time the machine has.
  const std::string past = (clock.now() - std::chrono::minutes(1)).toIso8601();
  const std::string future = (clock.now() + std::chrono::minutes(5)).toIso8601();
  // This one has the latest request time, second 3 against 2 and 1 for the others. If it were
  // wrongly accepted, it would come first in the lookups that follow as well.
  seedRequest("a-expired", Value{{"state", "ready"},
                                 {"keepAlive", false},
                                 {"expiresAtIso8601", past},
                                 {"requestedAtIso8601", "2026-01-01T00:00:03Z"}});
  EXPECT_FALSE(runTask(real->findReadyRequest(std::nullopt, "org-1", "project-1", "surface-1")));

  seedRequest("b-kept", Value{{"state", "ready"},
                              {"keepAlive", true},
                              {"expiresAtIso8601", past},
                              {"requestedAtIso8601", "2026-01-01T00:00:01Z"}});
  // No keepAlive is set here, so this request qualifies by its future expiry alone.
  seedRequest("c-other-host", Value{{"state", "ready"},
                                    {"hostId", "host-2"},
                                    {"expiresAtIso8601", future},
                                    {"requestedAtIso8601", "2026-01-01T00:00:02Z"}});
  // Newest first: the unexpired one of host-2, then the kept-alive one.
  EXPECT_EQ(runTask(real->findReadyRequest(std::nullopt, "org-1", "project-1", "surface-1"))->id,
            "c-other-host");
  // The other two seeded requests belong to host-1, the default of requestMap. Naming that host
  // leaves out the newer one of host-2, and the kept-alive request is found although its expiry
  // has passed.
  EXPECT_EQ(runTask(real->findReadyRequest("host-1", "org-1", "project-1", "surface-1"))->id,
            "b-kept");
  EXPECT_FALSE(runTask(real->findReadyRequest("host-1", "org-1", "project-1", "surface-2")));
}

TEST_F(LivePreviewConventionsTest, ProjectPagesListOpenRequestsInIdOrder) {
  // Multiples of 11 are stopped: r-00, r-11, r-22, r-33 and r-44. That leaves 50 of the 55 open,
  // exactly one full page.
  for (int i = 0; i < 55; ++i) {
    char id[16];
    // The leading zero makes the order of the texts match the order of the numbers; without it
    // r-10 would sort before r-9.
    std::snprintf(id, sizeof id, "r-%02d", i);
    seedRequest(id, Value{{"state", i % 11 == 0 ? "stopped" : "ready"}});
  }
  const auto first = runTask(real->readProjectRequestPage("org-1", "project-1", std::nullopt));
  ASSERT_EQ(first.size(), 50u);
  // r-00 is stopped, so the page begins with r-01.
  EXPECT_EQ(first.front().id, "r-01");
  // The cursor is the last id already seen and is itself left out. The first page ended at r-54,
  // the last request there is, so nothing follows.
  const auto second = runTask(real->readProjectRequestPage("org-1", "project-1", first.back().id));
  EXPECT_EQ(second.size(), 0u);
  // The cursor need not be the end of a page: after r-40 the next open request is r-41.
  const auto rest = runTask(real->readProjectRequestPage("org-1", "project-1", "r-40"));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().id, "r-41");
}

TEST_F(LivePreviewConventionsTest, StoredTimestampsFillTheirMissingTextTwins) {
  DocumentData data = documentDataFromValue(requestMap());
  data["requestedAt"] = BackendValue(Instant::fromMillisecondsSinceEpoch(1700000000123));
  data["updatedAtIso8601"] = BackendValue(std::string("kept"));
  data["updatedAt"] = BackendValue(Instant::fromMillisecondsSinceEpoch(1700000000000));
  // A stored timestamp gets a text twin only where none exists. requestedAt has none and is given
  // one, while updatedAtIso8601 keeps its own text although updatedAt is there too. The id comes
  // from the first argument and replaces the request-1 already in the data.
  const Value map = RivuLivePreviewGatewayImpl::requestDocument("doc-id", data);
  EXPECT_EQ(map["id"], "doc-id");
  // The last three digits of the stored value, 123, must survive as milliseconds in the text.
  EXPECT_EQ(map["requestedAtIso8601"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(map["updatedAtIso8601"], "kept");
}

TEST_F(LivePreviewConventionsTest, WithoutASignedInUserEveryOperationFails) {
  // SetUp has signed the account in, so the test has to sign it out first.
  runTask(backend->authentication().signOut());
  // observeRequest throws at the call itself and so needs the lambda, whereas createLink reports
  // the same code through the task it returns.
  EXPECT_THAT([&] { real->observeRequest(kRequestId); },
              ThrowsCode("unauthenticated", "Sign in to use live Preview."));
  EXPECT_THAT(real->createLink(kRequestId), FailsWithCode("unauthenticated"));
  EXPECT_TRUE(callables->calls.empty());
}

TEST(RivuLivePreviewOrigin, AcceptsOnlyHttpsOnTheRelayDomainOnPort443) {
  // Host names are compared without regard to case, so a capital letter does not matter.
  EXPECT_TRUE(RivuLivePreviewOrigin::accepts("https://A.relay.test/x", "relay.test"));
  // The bare domain is not enough; at least one name has to stand in front of it.
  EXPECT_FALSE(RivuLivePreviewOrigin::accepts("https://relay.test/x", "relay.test"));
  // This host ends with the same letters, but no dot stands before them. The match has to begin at
  // a dot, or foreign domains with a similar ending would pass.
  EXPECT_FALSE(RivuLivePreviewOrigin::accepts("https://a.evilrelay.test/x", "relay.test"));
  // The relay domain must be the end of the host name; finding it in the middle does not count.
  EXPECT_FALSE(RivuLivePreviewOrigin::accepts("https://a.relay.test.evil/x", "relay.test"));
  EXPECT_FALSE(RivuLivePreviewOrigin::accepts("https://a.relay.test/x", ""));
}

}  // namespace
}  // namespace trevix::test
