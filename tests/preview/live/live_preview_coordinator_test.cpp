/*
 * Drives a live Preview coordinator from requests stored as pending to ready, failed or stopped,
 * and reads the outcome from the stored requests and the coordinator's sessions. A typical test
 * seeds a request, starts the coordinator, waits until it has settled, then moves the clock or
 * stops the request. For a lost feed or a late answer, interpose() first rebuilds the coordinator
 * over two wrappers, one around the document store and one around the callables; it has to run
 * before start(). Hours pass by advancing the test clock, while short real waits let queued work
 * run.
 */
#include "preview/live/live_preview_fixture.h"

#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "net/http_client.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/local_preview_gateway.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/raw_http.h"
#include "support/error_matchers.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace live_preview_coordinator_test {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The host's document store, whose query listeners a test can fail as a lost connection does; it
// keeps the states of the request feed's server snapshots as they arrive.
class InterposedDocuments final : public DocumentStore {
 public:
  explicit InterposedDocuments(std::shared_ptr<DocumentStore> inner) : m_inner(std::move(inner)) {}

  void setPersistenceEnabled(bool enabled) override { m_inner->setPersistenceEnabled(enabled); }
  QCoro::Task<DocumentSnapshot> get(DocumentReference document, Source source) override {
    return m_inner->get(std::move(document), source);
  }
  QCoro::Task<QuerySnapshot> get(Query query, Source source) override {
    return m_inner->get(std::move(query), source);
  }
  std::unique_ptr<ListenerRegistration> listen(DocumentReference document, ListenOptions options,
                                               DocumentSnapshotHandler onSnapshot,
                                               ListenErrorHandler onError) override {
    return m_inner->listen(std::move(document), options, std::move(onSnapshot), std::move(onError));
  }
  // Wraps both handlers so that a test can end the listener itself. The returned registration owns
  // the Listener, the store's error handler and m_listeners hold it weakly, and so it goes away
  // with the registration.
  std::unique_ptr<ListenerRegistration> listen(Query query, ListenOptions options,
                                               QuerySnapshotHandler onSnapshot,
                                               ListenErrorHandler onError) override {
    auto listener = std::make_shared<Listener>();
    listener->onError = std::move(onError);
    // Weak because the Listener owns the inner registration, whose handler would otherwise hold
    // the Listener in turn and keep both alive.
    const std::weak_ptr<Listener> weak = listener;
    // The snapshot handler holds the shared list rather than `this`, so it does not depend on this
    // object's lifetime.
    const std::shared_ptr<std::vector<std::map<std::string, std::string>>> seen = m_seen;
    listener->inner = m_inner->listen(
        std::move(query), options,
        [seen, onSnapshot = std::move(onSnapshot)](const QuerySnapshot& snapshot) {
          // Cached snapshots can show this host's own unconfirmed view, so just those from the
          // server are kept.
          if (!snapshot.metadata().fromCache) {
            std::map<std::string, std::string> states;
            for (const DocumentSnapshot& document : snapshot.documents()) {
              states[document.id()] = toValue(document.data()).value("state", "");
            }
            // Kept before the snapshot is passed on, so the list already has a state by the time
            // the coordinator reacts to it.
            seen->push_back(std::move(states));
          }
          onSnapshot(snapshot);
        },
        [weak](const BackendError& error) {
          // An error is passed on at most once: after removal, or after failListeners() has ended
          // the listener, a late error from the store is dropped.
          if (const auto held = weak.lock(); held && !held->ended) {
            held->ended = true;
            held->onError(error);
          }
        });
    // Entries stay here after their listener has ended, which is what lets listenCount() count
    // subscriptions over time.
    m_listeners.push_back(listener);
    return std::make_unique<Registration>(listener);
  }
  QCoro::Task<void> commit(WriteBatch batch) override { return m_inner->commit(std::move(batch)); }
  QCoro::Task<void> runTransaction(TransactionBody body) override {
    return m_inner->runTransaction(std::move(body));
  }

  // Every live query listener ends with `error`.
  void failListeners(const BackendError& error) {
    for (const std::weak_ptr<Listener>& weak : m_listeners) {
      const auto listener = weak.lock();
      if (!listener || listener->ended) continue;
      // Marked as ended before the inner listener is removed and the error delivered, so nothing
      // set off by either can report a second error.
      listener->ended = true;
      if (listener->inner) listener->inner->remove();
      listener->onError(error);
    }
  }
  // Counts query subscriptions made so far, not those still live: a feed that failed once and was
  // subscribed again gives 2.
  std::size_t listenCount() const { return m_listeners.size(); }
  // The request's state in each server snapshot so far ("" where it was not in one).
  std::vector<std::string> statesOf(const std::string& id) const {
    // One entry for each server snapshot in order of arrival, so back() is the latest state the
    // feed has shown. A request that joins at the third snapshot gives "", "", "pending".
    std::vector<std::string> states;
    for (const auto& snapshot : *m_seen) {
      const auto found = snapshot.find(id);
      states.push_back(found == snapshot.end() ? "" : found->second);
    }
    return states;
  }

 private:
  struct Listener {
    std::unique_ptr<ListenerRegistration> inner;
    ListenErrorHandler onError;
    // Set by removal, by a store error or by failListeners(), whichever comes first.
    bool ended = false;
  };
  class Registration final : public ListenerRegistration {
   public:
    explicit Registration(std::shared_ptr<Listener> listener) : m_listener(std::move(listener)) {}
    // Dropping the registration stops the listener as remove() does. After an explicit remove()
    // the destructor runs it again.
    ~Registration() override { remove(); }
    void remove() override {
      m_listener->ended = true;
      if (m_listener->inner) m_listener->inner->remove();
    }

   private:
    std::shared_ptr<Listener> m_listener;
  };

  std::shared_ptr<DocumentStore> m_inner;
  std::vector<std::weak_ptr<Listener>> m_listeners;
  std::shared_ptr<std::vector<std::map<std::string, std::string>>> m_seen =
      std::make_shared<std::vector<std::map<std::string, std::string>>>();
};

// The host's callables, where the first answer of one callable can be held back after the server
// has acted on it, and then delivered or lost.
class HeldCallables final : public CallableFunctions {
 public:
  explicit HeldCallables(std::shared_ptr<CallableFunctions> target) : m_target(std::move(target)) {}

  using CallableFunctions::call;
  // The work is done by a static coroutine that gets its own shares of the target and the hold, so
  // a call still waiting does not need this object.
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    return answer(m_target, m_hold, std::move(name), std::move(payload), options);
  }

  // Replaces an earlier hold and starts with `reached` false, so a test can arm one hold after
  // another. It has to be armed before the call it should catch has been answered.
  void hold(std::string name, Future<void> release) {
    *m_hold = Hold{.name = std::move(name), .release = std::move(release), .reached = false};
  }
  // True once the backend has answered the held call. It stays true after the release, until the
  // next hold().
  bool isHolding() const { return *m_hold && (*m_hold)->reached; }

 private:
  struct Hold {
    std::string name;
    Future<void> release;
    bool reached = false;
  };

  static QCoro::Task<Value> answer(std::shared_ptr<CallableFunctions> target,
                                   std::shared_ptr<std::optional<Hold>> hold, std::string name,
                                   Value payload, CallOptions options) {
    // The backend is called first, so it has acted before the answer is held. `name` is copied
    // because it is compared afterwards.
    Value answered = co_await target->call(name, std::move(payload), options);
    // Just the first matching answer is held; later calls with that name go straight through.
    if (*hold && (*hold)->name == name && !(*hold)->reached) {
      (*hold)->reached = true;
      // Copied out because a new hold() may replace the stored one while this call waits.
      const Future<void> release = (*hold)->release;
      co_await release;  // a release completed with an error loses the answer
    }
    co_return answered;
  }

  std::shared_ptr<CallableFunctions> m_target;
  std::shared_ptr<std::optional<Hold>> m_hold = std::make_shared<std::optional<Hold>>();
};

class LivePreviewCoordinatorTest : public test::LivePreviewHostTest {
 protected:
  // The coordinator reaches the backend through `documents` and `callables`.
  void interpose() {
    // Just the document store and the functions are replaced in this copy; the remaining services
    // stay the backend's own, so seeded and stored requests are the ones the coordinator sees.
    Backend::Services services = backend->services();
    services.documents = documents;
    services.functions = callables;
    LivePreviewCoordinator::Collaborators interposed = collaborators();
    interposed.livePreviews =
        RivuLivePreviewGatewayImpl::create(std::make_shared<Backend>(services), clock, telemetry);
    // Takes the place of the fixture's coordinator, so it has to come before start() and before a
    // test keeps anything from the old one.
    coordinator = LivePreviewCoordinator::create(std::move(interposed));
  }
  bool logs(const std::string& text) const {
    for (const std::string& line : logged->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // These wrappers are built for each test, but the coordinator goes through them just where
  // interpose() is called.
  std::shared_ptr<InterposedDocuments> documents =
      std::make_shared<InterposedDocuments>(backend->services().documents);
  std::shared_ptr<HeldCallables> callables =
      std::make_shared<HeldCallables>(backend->services().functions);

  // A request of this machine's host as the backend holds it, waiting in the feed.
  void seedPending(const std::string& id, const std::string& surfaceId = kSurface,
                   bool keepAlive = false) {
    // Addressed to this machine's host and session. The revision, relay session and address are
    // empty at first and are there for the host's report to fill. It expires an hour after the
    // test clock's present time.
    seed(requestPath(kAccount, id),
         Value{{"id", id},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"repositoryId", "repo-1"},
               {"surfaceId", surfaceId},
               {"surfaceRevision", 3},
               {"sourceLane", "main"},
               {"requestedByAccountId", kAccount},
               {"hostId", launch->hostId()},
               {"hostSessionId", launch->sessionId()},
               {"state", "pending"},
               {"sourceRevision", ""},
               {"relaySessionId", ""},
               {"publicUrl", ""},
               {"requestedAtIso8601", clock.now().toIso8601()},
               {"updatedAtIso8601", clock.now().toIso8601()},
               {"expiresAtIso8601", (clock.now() + std::chrono::hours(1)).toIso8601()},
               {"failureRivu", nullptr},
               {"failureMessage", nullptr},
               {"keepAlive", keepAlive},
               {"startupPhase", nullptr}});
  }
  // The backend holds the outcome and the coordinator has finished with it.
  bool settled(const std::string& id) {
    // A stored outcome is not enough: the coordinator may still be finishing, and a test that then
    // moved the clock or read the sessions would race with it.
    const Value request = storedRequest(id);
    return (request["state"] == "ready" || request["state"] == "failed") &&
           !coordinator->hasWorkInProgress();
  }
  // Lets each 60 s sweep finish before the next one starts.
  void sweep(int times = 1) {
    for (int i = 0; i < times; ++i) {
      advance(LivePreviewCoordinator::kSweepInterval);
      // The condition is never true, so this runs the event loop for the full 150 ms rather than
      // waiting for something.
      test::spinUntil([] { return false; }, 150ms);
    }
  }
};

TEST_F(LivePreviewCoordinatorTest, TwoRequestsForOneSurfaceShareOneReadySession) {
  seedPending("request-a");
  seedPending("request-b");
  coordinator->start();
  // Both requests are waiting before the start, so the coordinator has to join them while the
  // first is still being opened.
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a") && settled("request-b"); }, 60s));
  const Value a = storedRequest("request-a");
  const Value b = storedRequest("request-b");
  ASSERT_EQ(a["state"], "ready") << ::testing::PrintToString(logged->lines());
  ASSERT_EQ(b["state"], "ready") << b.dump();
  EXPECT_THAT(a["publicUrl"].get<std::string>(),
              MatchesRegex("https://stand-in-[0-9]+\\.quick-tunnel\\.trevix-rivu\\.net"));
  EXPECT_EQ(a["publicUrl"], b["publicUrl"]);
  EXPECT_THAT(a["relaySessionId"].get<std::string>(), StartsWith("relay-"));
  EXPECT_EQ(a["relaySessionId"], b["relaySessionId"]);
  // The ready report fills in the revision the session was started from.
  EXPECT_EQ(a["sourceRevision"], primary->source.revision);
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  EXPECT_EQ(coordinator->sessions().front()->requestIds,
            (std::set<std::string>{"request-a", "request-b"}));
  // Two requests, one download of the tunnel program: the work is shared, not repeated.
  EXPECT_EQ(tunnel.downloads(), 1u);

  // The user's stop: the host confirms it, and the session ends with its last request.
  runTask(previews->stop("request-a", std::nullopt));
  ASSERT_TRUE(test::spinUntil([&] { return requestIn("request-a", "stopped"); }));
  // Stopping one request leaves the session running, because request-b still uses it.
  EXPECT_EQ(coordinator->sessions().size(), 1u);
  runTask(previews->stop("request-b", std::nullopt));
  ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
  EXPECT_TRUE(test::spinUntil([&] { return requestIn("request-b", "stopped"); }));
}

TEST_F(LivePreviewCoordinatorTest, AProjectWithoutABrowserPreviewFailsTheRequest) {
  // The request names no surface either, so there is nothing for the host to fall back on.
  primary->undeclared = true;
  seedPending("request-a", "");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 30s));
  const Value failed = storedRequest("request-a");
  EXPECT_EQ(failed["state"], "failed");
  // A runtime adapter's own code and message reach the stored request, where the user's side can
  // read them.
  EXPECT_EQ(failed["failureRivu"], "preview_surface_missing");
  EXPECT_EQ(failed["failureMessage"], "The project does not declare a browser Preview.");
  EXPECT_TRUE(coordinator->sessions().empty());
}

TEST_F(LivePreviewCoordinatorTest, ASurfaceThatNoLongerMatchesFailsWithItsSentence) {
  seedPending("request-a", "surface-other");
  // The surface exists at the backend under the requested id, so the failure comes from the
  // mismatch with what the project declares, not from a missing document.
  seed(surfacePath("surface-other"), Value{{"id", "surface-other"},
                                           {"organizationId", kOrganization},
                                           {"projectId", kProject},
                                           {"name", "Other"},
                                           {"adapterKey", "web"}});
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 30s));
  // The code is the general one for a failed start; the sentence is what tells this cause apart.
  EXPECT_EQ(storedRequest("request-a")["failureRivu"], "host-start-failed");
  EXPECT_EQ(storedRequest("request-a")["failureMessage"],
            "The requested Preview no longer matches the project.");
}

TEST_F(LivePreviewCoordinatorTest, FailureTextsAreOneLineOfAtMost500Characters) {
  std::string longText;
  // Each line has 39 characters, so the 40 lines make 1560; even with runs of blanks cut to one,
  // well over 500 remain.
  for (int line = 0; line < 40; ++line) longText += "A failure line with\ttabs and   spaces.\n";
  const std::string flattened = LivePreviewCoordinator::userFacingFailure(
      std::make_exception_ptr(PreviewStateError(longText)));
  // The limit includes the ending: 497 characters of text and the three dots.
  EXPECT_EQ(flattened.size(), 500u);
  EXPECT_TRUE(flattened.ends_with("..."));
  EXPECT_EQ(flattened.find('\n'), std::string::npos);
  // Tabs, line ends and runs of spaces become single spaces.
  EXPECT_EQ(flattened.find("  "), std::string::npos);

  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  // Connection errors and unknown exceptions share one general sentence, so "boom" is not shown.
  // Some runtime codes have a fixed sentence that replaces the adapter's message, here "x". Other
  // runtime codes and state errors show their own text, trimmed.
  for (const Case& c : std::vector<Case>{
           {std::make_exception_ptr(HttpError(HttpError::Kind::failed)),
            "Preview could not connect to the Mac. Try again."},
           {std::make_exception_ptr(std::runtime_error("boom")),
            "Preview could not connect to the Mac. Try again."},
           {std::make_exception_ptr(RuntimeAdapterException("flutter_web_process_exited", "x")),
            "The app stopped while starting Preview. Try again to restart it."},
           {std::make_exception_ptr(RuntimeAdapterException("flutter_web_compile_failed", "x")),
            "The app could not compile for Preview. The compiler details and source revision are "
            "saved in the Mac’s Preview log."},
           {std::make_exception_ptr(RuntimeAdapterException("web_command_missing", " No npm.\n")),
            "No npm."},
           {std::make_exception_ptr(PreviewStateError("  The project is gone. ")),
            "The project is gone."}}) {
    EXPECT_EQ(LivePreviewCoordinator::userFacingFailure(c.error), c.text);
  }
}

TEST_F(LivePreviewCoordinatorTest, AnUnusedSessionClosesAfter15MinutesAndRetiresItsRequests) {
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  // 14 sweeps of 60 s make 14 minutes, just short of the limit.
  sweep(14);
  EXPECT_EQ(coordinator->sessions().size(), 1u)
      << ::testing::PrintToString(logged->lines()) << storedRequest("request-a").dump();
  // Two more make 16 minutes, past the 15 whether or not the sweep at the limit itself closes the
  // session.
  sweep(2);
  ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
  // Retired at the backend: the host's stop of a ready request.
  EXPECT_TRUE(test::spinUntil([&] {
    return requestIn("request-a", "stopping") || requestIn("request-a", "stopped");
  }));
}

TEST_F(LivePreviewCoordinatorTest, AKeptSessionStaysUntilItsRuntimeFailsTwoSweepsInARow) {
  seedPending("request-a", kSurface, true);
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  // 20 idle minutes would have closed a session that was not kept alive.
  sweep(20);
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  development.close();  // the development server stops answering
  sweep(1);
  EXPECT_EQ(coordinator->sessions().size(), 1u);  // one bad sweep is forgiven
  // The second bad sweep in a row closes the session.
  sweep(1);
  ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
  // The request ends as failed with a reason, unlike an idle session, whose request is stopped.
  ASSERT_TRUE(test::spinUntil([&] { return requestIn("request-a", "failed"); }));
  EXPECT_EQ(storedRequest("request-a")["failureRivu"], "runtime-unavailable");
  EXPECT_EQ(storedRequest("request-a")["failureMessage"],
            "The project development server stopped responding.");
}

TEST_F(LivePreviewCoordinatorTest, ANewRevisionIsReportedReadyOnceForEachRequest) {
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  const std::string next = "89abcdef0123456789abcdef0123456789abcdef";
  // The ids match those in the seeded request, so the move concerns the project whose session is
  // running.
  RivuFoundationProject project;
  project.id = kProject;
  project.organizationId = kOrganization;
  project.repositoryId = "repo-1";
  runTask(primary->moveTo(project, next));
  // The new revision is reported on the same request, which stays ready and needs no second
  // request from the user.
  ASSERT_TRUE(test::spinUntil([&] { return storedRequest("request-a")["sourceRevision"] == next; }))
      << storedRequest("request-a").dump();
  EXPECT_EQ(storedRequest("request-a")["state"], "ready");
  EXPECT_EQ(coordinator->sessions().front()->sourceRevision, next);
}

TEST_F(LivePreviewCoordinatorTest, DisposeClosesEverySessionAndRetiresItsRequests) {
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  // The checks that follow don't wait, so dispose() has to have closed the session and told the
  // backend by the time its task ends.
  runTask(coordinator->dispose());
  EXPECT_TRUE(coordinator->sessions().empty());
  EXPECT_TRUE(requestIn("request-a", "stopping") || requestIn("request-a", "stopped"));
  // Nothing new starts once disposed.
  seedPending("request-b");
  // Gives a coordinator that still listened the time to pick the request up; without it the check
  // below would pass too early to mean anything.
  test::spinUntil([] { return false; }, 200ms);
  EXPECT_TRUE(requestIn("request-b", "pending"));
}

TEST_F(LivePreviewCoordinatorTest, AFailedFeedIsSubscribedAgainFiveSecondsLater) {
  interpose();
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  // One query listener serves the whole feed, so the count tells a new subscription from the
  // first.
  ASSERT_EQ(documents->listenCount(), 1u);

  documents->failListeners(BackendError("unavailable", "The connection to the backend was lost."));
  // Losing the feed marks it as disconnected but leaves the running session alone.
  ASSERT_TRUE(test::spinUntil([&] { return !coordinator->isFeedConnected(); }));
  EXPECT_TRUE(logs("Trevix Rivu could not observe live Preview requests"));
  // While the feed waits, nothing new is seen.
  seedPending("request-b");
  // Four of the five seconds: no new subscription may have been made yet.
  advance(4s);
  test::spinUntil([] { return false; }, 200ms);
  EXPECT_TRUE(requestIn("request-b", "pending"));
  EXPECT_EQ(documents->listenCount(), 1u);

  // The fifth second is reached, and the new feed also brings request-b, which was stored during
  // the gap.
  advance(1s);
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-b"); }, 60s));
  EXPECT_EQ(documents->listenCount(), 2u);
  EXPECT_TRUE(coordinator->isFeedConnected());
  EXPECT_EQ(storedRequest("request-b")["state"], "ready");
  // The running session served on through the gap and now serves both.
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  EXPECT_EQ(coordinator->sessions().front()->requestIds,
            (std::set<std::string>{"request-a", "request-b"}));
}

// The server's "ready" can reach this host through its feed before the report's own answer; when
// that answer is then lost, the request is still served, not failed.
TEST_F(LivePreviewCoordinatorTest, AReadySeenInTheFeedBeforeItsAnswerStaysReady) {
  interpose();
  coordinator->start();
  struct Case {
    const char* id;
    std::exception_ptr answer;  // none: the answer arrives
  };
  for (const Case& c : std::vector<Case>{
           {"request-a", nullptr},
           {"request-b", std::make_exception_ptr(BackendError("deadline-exceeded",
                                                              "The call took too long."))}}) {
    SCOPED_TRACE(c.id);
    Completer<void> release;
    // Armed before the request is stored, or the ready report could be answered before the hold is
    // in place.
    callables->hold("reportLivePreviewReady", release.future());
    seedPending(c.id);
    // From here the backend has recorded "ready", but the coordinator has not had the answer to
    // its report.
    ASSERT_TRUE(test::spinUntil([&] { return callables->isHolding(); }, 60s))
        << ::testing::PrintToString(logged->lines());
    // Makes sure the feed has shown "ready" first, which is the order this test is about.
    ASSERT_TRUE(test::spinUntil([&] {
      const std::vector<std::string> states = documents->statesOf(c.id);
      return !states.empty() && states.back() == "ready";
    }));
    test::spinUntil([] { return false; }, 200ms);  // the coordinator takes the snapshot in
    if (c.answer) {
      // The held call now throws although the backend did act on it, as with a call that timed out
      // on the way back.
      release.completeError(c.answer);
    } else {
      release.complete();
    }
    ASSERT_TRUE(test::spinUntil([&] { return !coordinator->hasWorkInProgress(); }));
    // A wrong failure report would reach the backend about now; this gives it time to show.
    test::spinUntil([] { return false; }, 200ms);
    const Value request = storedRequest(c.id);
    EXPECT_EQ(request["state"], "ready") << request.dump();
    EXPECT_EQ(request["failureRivu"], nullptr);
    // The second request joins the session that the first one started, so there is still one.
    ASSERT_EQ(coordinator->sessions().size(), 1u);
    EXPECT_TRUE(coordinator->sessions().front()->requestIds.contains(c.id));
  }
}

// A page in use holds off idleness, but not the 8 hours that a session lives unless one of its
// requests asked to be kept alive.
class LivePreviewLifetimeTest : public LivePreviewCoordinatorTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(LivePreviewLifetimeTest, ASessionInUseEndsAfterEightHoursUnlessKeptAlive) {
  const bool keepAlive = GetParam();
  seedPending("request-a", kSurface, keepAlive);
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  ASSERT_EQ(storedRequest("request-a")["state"], "ready");

  // A phone's browser, through the relay, redeems an access and loads the page now and then.
  const std::string local = coordinator->sessions().front()->gateway->localUri().value();
  // Connects straight to the session's gateway on this machine, on the port taken from its local
  // address.
  const auto port = static_cast<std::uint16_t>(QUrl(QString::fromStdString(local)).port());
  const RivuLivePreviewAccess access = runTask(previews->createAccess("request-a"));
  // The capability is exchanged for a cookie, and the later loads present just that cookie.
  const test::RawResponse redeemed = test::RawHttpConnection(port).request(
      "POST", "/.trevix/live-preview/redeem", {}, access.capability);
  ASSERT_EQ(redeemed.status, 204) << redeemed.body;
  const std::string cookie = redeemed.header("set-cookie").value();
  // Sends back just the part before the first semicolon, as browsers do: "name=value; Path=/"
  // becomes "name=value". Each load opens its own connection.
  const auto load = [&] {
    return test::RawHttpConnection(port).request(
        "GET", "/", {{"accept", "text/html"}, {"cookie", cookie.substr(0, cookie.find(';'))}});
  };
  ASSERT_THAT(load().body, ::testing::HasSubstr("hosted page"));
  // Kept as a value because the session may be gone by the time its age is needed.
  const Instant createdAt = coordinator->sessions().front()->createdAt;

  // Sweep by sweep, each one ended before the next, with a page load every 10 minutes.
  const auto sweepsUntil = [&](Duration age) {
    while (clock.now() - createdAt < age) {
      // Read before the clock moves, or a sweep that finished quickly would already be counted and
      // the wait would never end.
      const std::uint64_t before = coordinator->completedSweeps();
      advance(LivePreviewCoordinator::kSweepInterval);
      if (!test::spinUntil([&] { return coordinator->completedSweeps() > before; })) return false;
      // The age grows by 60 s at a time, so it meets 10, 20 and 30 minutes exactly. Ten minutes
      // stay under the 15 that count as unused, which leaves the lifetime as the limit being
      // tested. Once the session is gone there is no gateway to load from.
      if ((clock.now() - createdAt) % 10min == Duration::zero() && !coordinator->sessions().empty()) {
        load();
      }
    }
    return true;
  };
  // At 7 h 59 min both variants still have their session, which shows that the page loads held off
  // idleness.
  ASSERT_TRUE(sweepsUntil(LivePreviewCoordinator::kSessionLifetime - 1min));
  EXPECT_EQ(coordinator->sessions().size(), 1u) << ::testing::PrintToString(logged->lines());
  // Goes on from the age already reached, so this adds two more sweeps, up to 8 h 1 min.
  ASSERT_TRUE(sweepsUntil(LivePreviewCoordinator::kSessionLifetime + 1min));
  if (keepAlive) {
    EXPECT_EQ(coordinator->sessions().size(), 1u) << ::testing::PrintToString(logged->lines());
    EXPECT_EQ(storedRequest("request-a")["state"], "ready");
  } else {
    // The session leaves the list first and the backend hears of it afterwards, so the two are
    // waited for separately.
    ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
    // Retired at the backend by this host (the backend may have expired it meanwhile).
    EXPECT_TRUE(test::spinUntil([&] { return !requestIn("request-a", "ready"); }));
  }
}

// Runs the test twice, with keepAlive false and true.
INSTANTIATE_TEST_SUITE_P(KeptAlive, LivePreviewLifetimeTest, ::testing::Bool());

}  // namespace live_preview_coordinator_test
}  // namespace trevix
