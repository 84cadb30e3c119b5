/*
 * Drives the live preview gateway against the embedded backend's real callables, so that a user's
 * request passes through stored documents and back out to listeners. The fixture supplies a
 * signed-in member, a registered launch and one surface; the tests then move a request on through
 * claim, readiness, access and stop. Results are checked in three places: the returned value, the
 * stored document read with stored(), and the streams, which deliver later and are therefore
 * awaited with spinUntil. Expiry is reached by advancing the fixture's clock, not by waiting.
 */
#include "backend/api/document_store.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "base/crypto.h"
#include "live_preview_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix::test {
namespace {

using ::testing::HasSubstr;
using State = RivuLivePreviewRequestState;

// One listener on a stream, keeping what it delivered.
template <typename T>
struct Watched {
  // Deliveries in order of arrival, so back() is the newest state and front() the first one seen.
  // Both need a check that something has arrived.
  std::vector<T> values;
  // Null until the stream reports an error; a later error replaces an earlier one.
  std::exception_ptr error;
  StreamSubscription subscription;

  // The callbacks capture this, so the object must stay at one address while the subscription
  // lives, and a copy would receive nothing. Listening starts in the constructor body, when the
  // members already exist, so a delivery made inside listen would find them ready.
  explicit Watched(Stream<T> stream) {
    subscription = stream.listen([this](const T& value) { values.push_back(value); },
                                 [this](std::exception_ptr e) { error = e; });
  }
  // The destructor body runs before the members are destroyed, so values still exists while the
  // subscription is cancelled. Without the cancel, a late delivery could write into a dead object.
  ~Watched() { subscription.cancel(); }
};

class LivePreviewEndToEndTest : public LivePreviewTest {};

// Copies a few fields and sets the state to ready whatever state the argument has. It serves as
// the content of a client write that the backend has to refuse.
Value requestMapOf(const RivuLivePreviewRequest& request) {
  return Value{{"id", request.id},
               {"organizationId", request.organizationId},
               {"projectId", request.projectId},
               {"hostId", request.hostId},
               {"state", "ready"},
               {"expiresAtIso8601", request.expiresAtIso8601}};
}

TEST_F(LivePreviewEndToEndTest, ARequestGoesFromTheUserThroughTheHostToAStoppedPreview) {
  // Opened before the request exists, so the request has to arrive as a change. The wait below
  // looks for a list of exactly one entry because an empty list may be delivered first.
  Watched<std::vector<RivuLivePreviewRequest>> feed(
      previews->observeRequests(launch->hostId(), launch->sessionId()));
  // The surface is left out, so the request starts without one and gets it only from the host's
  // discovery report.
  const RivuLivePreviewRequest request =
      runTask(previews->request(ask("launch-1", std::nullopt))).request.value();
  EXPECT_EQ(request.state, State::pending);
  EXPECT_EQ(request.hostId, launch->hostId());
  EXPECT_EQ(request.surfaceId, "");
  EXPECT_EQ(request.keepAlive, true);
  ASSERT_TRUE(spinUntil([&] { return !feed.values.empty() && feed.values.back().size() == 1; }));
  EXPECT_EQ(feed.values.back().front().id, request.id);

  Watched<std::optional<RivuLivePreviewRequest>> watched(previews->observeRequest(request.id));
  // The claim has to come before the reports: progress from a launch that does not hold the claim
  // is refused, as the takeover test shows.
  EXPECT_EQ(runTask(previews->claim(*launch, request.id)).state, State::claimed);
  runTask(previews->reportProgress(*launch, "preparingWorkspace", request.id));
  // The phase travels as "phase" but is stored as "startupPhase", so the check reads the document
  // itself.
  EXPECT_EQ(stored(requestPath(kAccount, request.id))["startupPhase"], "preparingWorkspace");
  const RivuLivePreviewRequest discovered =
      runTask(previews->reportSurfaceDiscovered(*launch, request.id, kSurface));
  EXPECT_EQ(discovered.state, State::starting);
  EXPECT_EQ(discovered.surfaceId, kSurface);
  // The 3 comes from the surface document seeded by the fixture; the host's report passes only its
  // launch, the request id and the surface id.
  EXPECT_EQ(discovered.surfaceRevision, 3);

  const RivuLivePreviewRequest ready =
      runTask(previews->reportReady(*launch, readyReport(request.id)));
  EXPECT_EQ(ready.state, State::ready);
  EXPECT_EQ(ready.publicUrl, kPublicUrl);
  EXPECT_EQ(ready.relaySessionId, "relay-1");
  EXPECT_EQ(ready.sourceRevision, "abc123");
  // Earlier states may still be on their way, so the wait is for ready in the newest value. The
  // optional is tested before it is dereferenced, since a missing request is delivered as an empty
  // one.
  ASSERT_TRUE(spinUntil([&] {
    return !watched.values.empty() && watched.values.back() &&
           watched.values.back()->state == State::ready;
  }));
  // No host is named, so the lookup goes by organization, project and surface. It succeeds with
  // kSurface although the user named no surface, because the discovery report filled it in.
  const auto reusable =
      runTask(previews->findReadyRequest(std::nullopt, kOrganization, kProject, kSurface));
  ASSERT_TRUE(reusable);
  EXPECT_EQ(reusable->id, request.id);

  // The user stops; the host sees "stopping" in its feed and ends it.
  EXPECT_EQ(runTask(previews->stop(request.id, std::nullopt)).state, State::stopping);
  ASSERT_TRUE(spinUntil([&] {
    return !feed.values.empty() && feed.values.back().size() == 1 &&
           feed.values.back().front().state == State::stopping;
  }));
  // Passing the launch makes this the host's stop, which goes on to stopped. A stopping request
  // still counts as one entry in the feed, a stopped one leaves it, so the next wait is for an
  // empty list.
  EXPECT_EQ(runTask(previews->stop(request.id, *launch)).state, State::stopped);
  ASSERT_TRUE(spinUntil([&] { return !feed.values.empty() && feed.values.back().empty(); }));
  // An error stays recorded once it has come, so one check at the end covers the whole run of both
  // streams.
  EXPECT_FALSE(feed.error);
  EXPECT_FALSE(watched.error);
}

// Three calls under two keys must yield one request. The feed and the project page at the end each
// hold a single entry, which shows that no call left a second open request behind.
TEST_F(LivePreviewEndToEndTest, ARepeatedRequestWithTheSameKeyGetsTheSameRequest) {
  const RivuLivePreviewRequest first = requested("launch-1");
  const RivuLivePreviewRequest again = requested("launch-1");
  EXPECT_EQ(again.id, first.id);
  // An open request of the same surface and host is reused under another key too.
  EXPECT_EQ(requested("launch-2").id, first.id);
  // The user's own feed lists it too.
  Watched<std::vector<RivuLivePreviewRequest>> own(previews->observeRequests("", ""));
  ASSERT_TRUE(spinUntil([&] { return !own.values.empty(); }));
  ASSERT_EQ(own.values.back().size(), 1u);
  EXPECT_EQ(own.values.back().front().id, first.id);
  // Without a cursor the read starts at the first page; later pages are asked for with the last id
  // already seen.
  const auto page =
      runTask(previews->readProjectRequestPage(kOrganization, kProject, std::nullopt));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page.front().id, first.id);
}

TEST_F(LivePreviewEndToEndTest, SeveralOnlineHostsAskTheUserToChooseOne) {
  // The second host has its own identity store and gateway but uses the same recorded callables,
  // so both hosts belong to the one signed-in account.
  auto otherStore = std::make_shared<MemoryInstallIdentityStore>();
  auto otherHosts = std::make_shared<RivuHostGatewayImpl>(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity other = registeredLaunch(*otherHosts, *otherStore);

  // ask() names no host by default. With two hosts online the backend does not pick one: it sets
  // selectionRequired, lists both and creates no request.
  const RivuLivePreviewRequestResult choice = runTask(previews->request(ask("launch-1")));
  EXPECT_TRUE(choice.selectionRequired);
  EXPECT_FALSE(choice.request);
  ASSERT_EQ(choice.eligibleHosts.size(), 2u);
  EXPECT_EQ(choice.eligibleHosts.front().displayName, "build-mac");

  // Asked again, with the same key, for the chosen host.
  const RivuLivePreviewRequestResult chosen =
      runTask(previews->request(ask("launch-1", kSurface, other.hostId())));
  // The answer that asked for a choice did not use up the key launch-1, so repeating it with a
  // host id creates the request on that host.
  ASSERT_TRUE(chosen.request);
  EXPECT_EQ(chosen.request->hostId, other.hostId());
  // This machine's launch does not find it in its feed and may not claim it.
  EXPECT_THAT(previews->claim(*launch, chosen.request->id),
              FailsWithCode("permission-denied", HasSubstr("another Mac")));
  // An unknown host id is refused outright; it does not lead back to a choice among the hosts that
  // are online.
  EXPECT_THAT(previews->request(ask("launch-2", kSurface, "no-such-host")),
              FailsWithCode("failed-precondition"));
}

// A redemption that does not count answers false instead of failing, whether the relay session is
// wrong, the capability is already spent or its text is unknown. The test therefore reads the
// boolean in these cases.
TEST_F(LivePreviewEndToEndTest, AnAccessIsRedeemedOnceByTheHostOfItsRelay) {
  const RivuLivePreviewRequest ready = readyRequest();
  const RivuLivePreviewAccess access = runTask(previews->createAccess(ready.id));
  EXPECT_EQ(access.requestId, ready.id);
  // The capability stands in the fragment, after the # sign, a part of the address that browsers
  // do not send to the server.
  EXPECT_EQ(
      access.bootstrapUrl,
      std::string(kPublicUrl) + "/.trevix/live-preview/bootstrap#capability=" + access.capability);

  // Kept only as a digest, which clients cannot read.
  const std::string grant = std::string(kLivePreviewGrants) + "/" + sha256Hex(access.capability);
  // The local variable has the same name as the method, and inside its own initializer the name
  // already means the variable. The method is therefore reached through this->.
  const Value stored = this->stored(grant);
  ASSERT_TRUE(stored.is_object());
  // Searching the whole dump finds the capability in whatever field it might stand, not just in an
  // expected one.
  EXPECT_EQ(stored.dump().find(access.capability), std::string::npos);
  // The member who created the grant is signed in here and is refused all the same. stored() is
  // not bound by that rule, which is why it could read the document above.
  EXPECT_THAT(backend->documents().get(DocumentReference(grant), Source::Server),
              FailsWithCode("permission-denied"));

  // Whether this failed try spends the capability is left open: the test goes on with a newly
  // created one.
  EXPECT_FALSE(runTask(previews->redeemAccess(access.capability, *launch, "relay-other")));
  const RivuLivePreviewAccess second = runTask(previews->createAccess(ready.id));
  // The blanks around the capability must be trimmed before it is hashed, or the digest would not
  // match the one it was stored under.
  EXPECT_TRUE(runTask(previews->redeemAccess("  " + second.capability + " ", *launch, "relay-1")));
  EXPECT_FALSE(runTask(previews->redeemAccess(second.capability, *launch, "relay-1")));
  EXPECT_FALSE(runTask(previews->redeemAccess("not-a-capability", *launch, "relay-1")));

  // A link carries a capability of its own, also spent once.
  const std::string link = runTask(previews->createLink(ready.id));
  const std::string prefix =
      "https://live-preview.functions.trevix-rivu.net/openLivePreview#access=";
  // The token is taken as whatever follows this prefix, so a different prefix has to end the test
  // here. Otherwise the digest lookup below would work on a meaningless piece of text.
  ASSERT_EQ(link.substr(0, prefix.size()), prefix);
  const std::string token = link.substr(prefix.size());
  EXPECT_TRUE(this->stored(std::string(kLivePreviewGrants) + "/" + sha256Hex(token)).is_object());
  // A link's token lies in the same collection as an access capability and is redeemed by the same
  // call.
  EXPECT_TRUE(runTask(previews->redeemAccess(token, *launch, "relay-1")));
  EXPECT_FALSE(runTask(previews->redeemAccess(token, *launch, "relay-1")));
}

TEST_F(LivePreviewEndToEndTest, AnAccessExpiresAndARequestNotKeptAliveEndsAtItsExpiry) {
  const RivuLivePreviewRequest ready = readyRequest();
  const RivuLivePreviewAccess access = runTask(previews->createAccess(ready.id));
  // One second more than the lifetime, so the result does not depend on how the exact moment of
  // expiry is treated.
  clock.advance(kLivePreviewAccessLifetime + std::chrono::seconds(1));
  EXPECT_FALSE(runTask(previews->redeemAccess(access.capability, *launch, "relay-1")));
  // The next grant clears the expired one away.
  const std::string expiredGrant =
      std::string(kLivePreviewGrants) + "/" + sha256Hex(access.capability);
  // The refused redemption leaves the expired grant in place. Making sure of that first gives the
  // null check after the next createAccess its meaning.
  ASSERT_TRUE(stored(expiredGrant).is_object());
  const RivuLivePreviewAccess next = runTask(previews->createAccess(ready.id));
  EXPECT_TRUE(stored(expiredGrant).is_null());
  EXPECT_TRUE(runTask(previews->redeemAccess(next.capability, *launch, "relay-1")));

  // A kept-alive ready request stays usable past its expiry.
  clock.advance(kLivePreviewRequestLifetime);
  // The clock has now moved by the access lifetime, one second and a whole request lifetime, so
  // the request's expiry has passed.
  EXPECT_TRUE(runTask(previews->findReadyRequest(std::nullopt, kOrganization, kProject, kSurface)));
  EXPECT_NO_THROW(runTask(previews->createAccess(ready.id)));

  // One that is not kept alive expires: the host's next call finds it ended.
  RivuLivePreviewAsk once = ask("launch-2", "surface-web");
  // ask() turns keepAlive on, so the expiring case has to turn it off.
  once.keepAlive = false;
  // The earlier request must end first. It has the same surface and host, so while open it would
  // be handed back under the new key, and pending would be the kept-alive request.
  runTask(previews->stop(ready.id, *launch));
  const RivuLivePreviewRequest pending = runTask(previews->request(once)).request.value();
  EXPECT_EQ(pending.keepAlive, false);
  clock.advance(kLivePreviewRequestLifetime + std::chrono::seconds(1));
  EXPECT_THAT(previews->claim(*launch, pending.id),
              FailsWithCode("failed-precondition", HasSubstr("expired")));
  // The claim failed, yet the document reads expired afterwards, so the new state outlives the
  // failed call.
  EXPECT_EQ(stored(requestPath(kAccount, pending.id))["state"], "expired");
}

TEST_F(LivePreviewEndToEndTest, TheHostReportsAFailureAndTheRequestEnds) {
  const RivuLivePreviewRequest request = requested();
  runTask(previews->claim(*launch, request.id));
  // Code and message are both plain strings and come before the launch, so swapping them would
  // still compile. Blanks around either are trimmed.
  const RivuLivePreviewRequest failed = runTask(
      previews->reportFailure(" runtime_failed ", " The app did not start. ", *launch, request.id));
  EXPECT_EQ(failed.state, State::failed);
  EXPECT_EQ(failed.failureCode, "runtime_failed");
  EXPECT_EQ(failed.failureMessage, "The app did not start.");
  // Failure is final even for the launch that held the claim: it can neither claim the request
  // again nor get an access for it.
  EXPECT_THAT(previews->claim(*launch, request.id),
              FailsWithCode("failed-precondition", HasSubstr("ended")));
  EXPECT_THAT(previews->createAccess(request.id), FailsWithCode("failed-precondition"));
  // A user's stop of an ended request answers it as it is.
  EXPECT_EQ(runTask(previews->stop(request.id, std::nullopt)).state, State::failed);
}

TEST_F(LivePreviewEndToEndTest, OnlyTheLaunchThatClaimedARequestWorksOnIt) {
  const RivuLivePreviewRequest request = requested();
  runTask(previews->claim(*launch, request.id));
  // The host restarts: the earlier launch is no longer registered, the new one takes over.
  const RivuHostLaunchIdentity earlier = *launch;
  // Only the session id differs. Host id and proof carry over, so registering this launch replaces
  // the earlier one of the same host and does not add a second host.
  const RivuHostLaunchIdentity newer(earlier.hostId(), "session-new", earlier.hostProof());
  runTask(gateway->registerHost(newer, details()));
  // Both refusals have the same code, so the text has to tell the causes apart: the earlier launch
  // is no longer registered, while the newer one is registered but does not hold the claim.
  EXPECT_THAT(previews->reportProgress(earlier, "waitingForApp", request.id),
              FailsWithCode("failed-precondition", HasSubstr("no longer registered")));
  EXPECT_THAT(previews->reportProgress(newer, "waitingForApp", request.id),
              FailsWithCode("failed-precondition", HasSubstr("another launch")));
  // A request that is already claimed can be claimed again by the host's current launch. That
  // moves hostSessionId to the new session, after which the same progress report is accepted.
  EXPECT_EQ(runTask(previews->claim(newer, request.id)).hostSessionId, "session-new");
  EXPECT_NO_THROW(runTask(previews->reportProgress(newer, "waitingForApp", request.id)));
  // Registration and claim are in order by now, so what is left to refuse is the report's content,
  // here an address outside the domain that kPublicUrl uses.
  EXPECT_THAT(previews->reportReady(newer, RivuLivePreviewReady{.publicUrl = "https://evil.example",
                                                                .relaySessionId = "relay-1",
                                                                .requestId = request.id,
                                                                .sourceRevision = "abc"}),
              FailsWithCode("invalid-argument"));
}

TEST_F(LivePreviewEndToEndTest, ALaunchWithoutAProofFailsBeforeAnyCall) {
  const RivuLivePreviewRequest request = requested();
  // Counted after requested(), which makes a call of its own. An equal count at the end shows that
  // the claim failed before anything was sent.
  const std::size_t calls = recorded->calls.size();
  const RivuHostLaunchIdentity unproven(launch->hostId(), launch->sessionId(), "");
  EXPECT_THAT(previews->claim(unproven, request.id),
              FailsWithCode(HasSubstr(""),
                            "This Mac launch predates host-proof enrollment and "
                            "must restart."));
  EXPECT_EQ(recorded->calls.size(), calls);
  // The call sits in a lambda because observeRequests throws at once, before there is a stream to
  // listen to. A session id of blanks counts as missing.
  EXPECT_THAT([&] { previews->observeRequests(launch->hostId(), " "); },
              ThrowsCode("invalid-argument", "A host Preview feed requires its current session."));
}

TEST_F(LivePreviewEndToEndTest, AnotherAccountReachesNeitherTheRequestsNorTheCapabilities) {
  const RivuLivePreviewRequest ready = readyRequest();
  const RivuLivePreviewAccess access = runTask(previews->createAccess(ready.id));

  // A second client on the same server and clock, signed in to another account. The two differ in
  // who is asking, not in the data they could reach.
  std::shared_ptr<Backend> strangerBackend = connectEmbeddedBackend(server, clock, clientOptions());
  runTask(strangerBackend->authentication().signInWithCustomToken(customToken("stranger")));
  // The stranger's host registration needs a recorder over the stranger's own functions; through
  // the shared one it would run under the member's sign-in.
  auto strangerCallables =
      std::make_shared<RecordingCallables>(strangerBackend->services().functions);
  auto strangerStore = std::make_shared<MemoryInstallIdentityStore>();
  auto strangerHosts =
      std::make_shared<RivuHostGatewayImpl>(strangerCallables, strangerStore, noEnvironment());
  // The stranger's launch is properly registered, so the refusals below cannot be put down to an
  // unknown host.
  const RivuHostLaunchIdentity strangerLaunch = registeredLaunch(*strangerHosts, *strangerStore);
  auto stranger = RivuLivePreviewGatewayImpl::create(strangerBackend, clock, telemetry);

  // The codes differ by cause: asking within an organization the stranger does not belong to is
  // permission-denied, while the owner's request id is looked up in the stranger's own account and
  // is not-found there.
  EXPECT_THAT(stranger->request(ask("stranger-1")), FailsWithCode("permission-denied"));
  EXPECT_THAT(stranger->verifyBrowser(kOrganization, kProject, kSurface),
              FailsWithCode("permission-denied"));
  // The owner's request is not in the stranger's account.
  EXPECT_THAT(stranger->claim(strangerLaunch, ready.id), FailsWithCode("not-found"));
  EXPECT_THAT(stranger->createAccess(ready.id), FailsWithCode("not-found"));
  EXPECT_THAT(stranger->stop(ready.id, std::nullopt), FailsWithCode("not-found"));
  EXPECT_FALSE(runTask(stranger->redeemAccess(access.capability, strangerLaunch, "relay-1")));
  // Going around the callables does not help: reading and deleting by the owner's path are both
  // denied. The same delete succeeds for the owner at the end.
  EXPECT_THAT(strangerBackend->documents().get(DocumentReference(requestPath(kAccount, ready.id)),
                                               Source::Server),
              FailsWithCode("permission-denied"));
  EXPECT_THAT(
      strangerBackend->documents().remove(DocumentReference(requestPath(kAccount, ready.id))),
      FailsWithCode("permission-denied"));
  // The capability the stranger tried is still good for its own host.
  EXPECT_TRUE(runTask(previews->redeemAccess(access.capability, *launch, "relay-1")));
  // Only the backend writes requests; their owner may delete them after use.
  EXPECT_THAT(backend->documents().set(DocumentReference(requestPath(kAccount, "forged")),
                                       documentDataFromValue(requestMapOf(ready))),
              FailsWithCode("permission-denied"));
  // This comes last because the checks above need the request to exist.
  EXPECT_NO_THROW(
      runTask(backend->documents().remove(DocumentReference(requestPath(kAccount, ready.id)))));
  runTask(strangerBackend->authentication().signOut());
}

TEST_F(LivePreviewEndToEndTest, AMemberWhoLeftTheOrganizationOpensNothingMoreButMayStop) {
  const RivuLivePreviewRequest ready = readyRequest();
  // The member document stays and only its status says removed, so the backend has to look at the
  // status and not just at whether the entry exists. The request must be made ready before this
  // step.
  seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/members/" + kAccount,
       Value{{"accountId", kAccount}, {"status", "removed"}});
  EXPECT_THAT(previews->createLink(ready.id), FailsWithCode("permission-denied"));
  EXPECT_THAT(previews->createAccess(ready.id), FailsWithCode("permission-denied"));
  // A user's stop needs no active membership, so a preview opened earlier can still be ended.
  EXPECT_EQ(runTask(previews->stop(ready.id, std::nullopt)).state, State::stopping);
}

TEST_F(LivePreviewEndToEndTest, ListenersSeeOnlyServerConfirmedStates) {
  const RivuLivePreviewRequest request = readyRequest();
  // The client caches the request, then loses the server: its cached (possibly stale) state must
  // not reach a new listener.
  EXPECT_TRUE(runTask(backend->documents().get(DocumentReference(requestPath(kAccount, request.id)),
                                               Source::Server))
                  .exists());
  // setOnline is reached through the embedded store's own type. The assertion ends the test if the
  // backend uses another store, before the pointer is dereferenced.
  auto store = std::dynamic_pointer_cast<EmbeddedDocumentStore>(backend->services().documents);
  ASSERT_TRUE(store);
  store->setOnline(false);
  // Two listeners on one request, as each of them must get the server's state once the connection
  // is back.
  Watched<std::optional<RivuLivePreviewRequest>> first(previews->observeRequest(request.id));
  Watched<std::optional<RivuLivePreviewRequest>> second(previews->observeRequest(request.id));
  Watched<std::vector<RivuLivePreviewRequest>> feed(
      previews->observeRequests(launch->hostId(), launch->sessionId()));
  // A plain listener, registered last, gets the cached snapshot: by then the gateway's had theirs.
  Watched<DocumentSnapshot> raw(backend->documents().snapshots(
      DocumentReference(requestPath(kAccount, request.id)), ListenOptions{true}));
  ASSERT_TRUE(spinUntil([&] { return !raw.values.empty(); }));
  // This proves that the cache did hold the request, so the silence of the gateway's listeners
  // comes from filtering and not from a lack of data.
  EXPECT_TRUE(raw.values.front().metadata().fromCache);
  // Gives queued deliveries their turn first; without it the emptiness checks could pass merely
  // because a delivery was late.
  flushEvents();
  EXPECT_TRUE(first.values.empty());
  EXPECT_TRUE(feed.values.empty());
  store->setOnline(true);
  ASSERT_TRUE(spinUntil([&] { return !first.values.empty() && !second.values.empty(); }));
  ASSERT_TRUE(first.values.front());
  EXPECT_EQ(first.values.front()->state, State::ready);
  EXPECT_EQ(second.values.front()->id, request.id);
  ASSERT_TRUE(spinUntil([&] { return !feed.values.empty(); }));
  // The very first list already holds the request, so no empty list was sent while the server was
  // out of reach.
  EXPECT_EQ(feed.values.front().size(), 1u);

  // A missing request reads as none.
  Watched<std::optional<RivuLivePreviewRequest>> missing(previews->observeRequest("no-request"));
  ASSERT_TRUE(spinUntil([&] { return !missing.values.empty(); }));
  EXPECT_FALSE(missing.values.front());
}

TEST_F(LivePreviewEndToEndTest, ABrowserVerificationIsIssuedToMembersForALiveSurface) {
  const RivuPreviewBrowserVerification verification =
      runTask(previews->verifyBrowser(kOrganization, kProject, kSurface));
  EXPECT_EQ(verification.token.size(), 43u);
  // An exact comparison works because the backend reads the same clock and nothing advances it
  // between the call and this check.
  EXPECT_EQ(verification.expireTime, clock.now() + kPreviewBrowserTokenLifetime);
  // As with the grants, the document is named by the digest of the token and not by the token.
  EXPECT_TRUE(
      stored(std::string(kPreviewBrowserTokens) + "/" + sha256Hex(verification.token)).is_object());
  // A member asking for an unknown surface gets not-found, whereas the stranger got
  // permission-denied for a surface that exists.
  EXPECT_THAT(previews->verifyBrowser(kOrganization, kProject, "no-surface"),
              FailsWithCode("not-found"));
}

}  // namespace
}  // namespace trevix::test
