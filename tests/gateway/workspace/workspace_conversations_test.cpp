// Conversations through the workspace gateway: the chat's record of a conversation observed while
// the backend opens it, feed pages, and the commands (send with this device's early dispatch, stop,
// resume, clear, work settings) on the embedded backend.

#include "backend/api/backend.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "base/async/future.h"
#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/workspace/rivu_workspace_conversations.h"
#include "gateway/workspace/rivu_workspace_projects.h"
#include "support/error_matchers.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

// The real callables, each call written down; a name set to fail is refused before it runs.
class WatchedCallables final : public CallableFunctions {
 public:
  explicit WatchedCallables(std::shared_ptr<CallableFunctions> inner) : m_inner(std::move(inner)) {}
  using CallableFunctions::call;
  // The call is written down before the refusal is decided, so count and payloadsOf include
  // refused calls too. Tests use this to show that a command did reach the backend's door although
  // it failed.
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    calls.push_back(name);
    payloads.push_back(payload);
    // A payload without a projectId compares as an empty text. Both settings are looked at on each
    // call, so a test can change them between two calls on the same gateway.
    if (refused.contains(name) ||
        (refusedProject && payload.value("projectId", "") == *refusedProject)) {
      throw CallableError("permission-denied", "Refused for the test.");
    }
    // The arguments may be moved from here on, because the lists above hold their own copies and
    // the refusal has been decided.
    QCoro::Task<Value> calling =
        m_inner->call(std::move(name), std::move(payload), std::move(options));
    co_return co_await std::move(calling);
  }
  int count(const std::string& name) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }
  // Pairs the two lists by index and returns the payloads in call order, so that back() is the
  // latest call of that name.
  std::vector<Value> payloadsOf(const std::string& name) const {
    std::vector<Value> found;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == name) found.push_back(payloads[i]);
    }
    return found;
  }

  // Entry i of this list belongs to entry i of payloads. Whoever clears one must clear the other,
  // or payloadsOf pairs names with the wrong payloads or reads past the end.
  std::vector<std::string> calls;
  std::vector<Value> payloads;
  std::set<std::string> refused;
  // Every call about this project is refused.
  std::optional<std::string> refusedProject;

 private:
  std::shared_ptr<CallableFunctions> m_inner;
};

// What a stream delivered, in order.
template <typename T>
struct Seen {
  std::vector<T> values;
  std::vector<std::string> errors;  // "<code>: <message>"
  // Declared last, so it is destroyed first, while the lists its callbacks write to still exist.
  // There is room for one subscription: a second listen replaces the first.
  StreamSubscription subscription;

  void listen(Stream<T> stream) {
    // The callbacks hold a pointer to this object, so it must stay where it is for as long as the
    // subscription lives. The tests keep each one as a local and do not copy or move it.
    subscription = stream.listen([this](const T& value) { values.push_back(value); },
                                 [this](std::exception_ptr error) {
                                   try {
                                     std::rethrow_exception(error);
                                   } catch (const Error& e) {
                                     errors.push_back(e.code() + ": " + e.message());
                                   } catch (...) {
                                     // An exception of a foreign type is turned into text as well,
                                     // so that it shows up in a failed comparison and does not
                                     // escape from the callback.
                                     errors.push_back(describeException(error));
                                   }
                                 });
  }
};

RivuAttachment attachment() {
  RivuAttachment a;
  a.id = "a1";
  a.url = "https://example.invalid/a.png";
  a.name = "a.png";
  a.mimeType = "image/png";
  a.kind = RivuAttachmentKind::image;
  a.byteCount = 42;
  return a;
}

// Runs the workspace gateway on the embedded backend with two points of observation: callables
// records what goes to the backend's functions, and the local hooks record what this device is
// asked to do. Tests compare these records with the documents on the server.
class WorkspaceConversationsTest : public WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    WorkspaceGatewayTest::SetUp();
    // The watched backend takes over the services of the real one and differs in its functions
    // alone, so documents and sign-in stay shared with what the base fixture set up.
    Backend::Services services = backend->services();
    services.functions = callables;
    auto watched = std::make_shared<Backend>(std::move(services));
    // The workspace built by the base fixture is disposed of before its replacement is created, so
    // two of them are not at work on the same account.
    workspace->dispose();
    // The watched backend goes to both the workspace and its conversation gateway. If one of them
    // had the plain backend, its calls would be missing from the counts.
    workspace = RivuFoundationWorkspaceGateway::create(
        RivuGatewayServices{.backend = watched, .auth = auth, .telemetry = telemetry},
        std::make_shared<RivuProjectConversationGatewayImpl>(
            watched, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
        foundation, clock);
    RivuLocalConversationHooks hooks;
    hooks.cancelLocalTurn = [this](std::string conversationId) -> QCoro::Task<bool> {
      // The conversation is noted before the hook may fail, so the list counts failed stops as
      // well.
      cancelled.push_back(conversationId);
      if (localCancelFailure) throw Error("local", "The local turn did not stop.");
      co_return true;
    };
    hooks.conversationCleared = [this](std::string conversationId) {
      cleared.push_back(conversationId);
    };
    // Each handover becomes one text, such as "m1@sending" when the server has no such message
    // yet, or "m1@queued+stored" when it has. The lookup happens inside the hook because the
    // answer would be different once the send has finished.
    hooks.localDispatch = [this](RivuProjectConversationMessage message) {
      // Whether the backend had the message when it was handed over.
      dispatched.push_back(message.id + "@" + message.dispatchState.value_or("") +
                           (stored(messagePath(message.id)) ? "+stored" : ""));
    };
    // The device has a choice for the fixture's own project and none for others, which is what a
    // send falls back on when its options name no provider.
    hooks.requestedProvider = [this](std::string project) -> std::optional<std::string> {
      if (project == projectId) return "claude";
      return std::nullopt;
    };
    workspace->connectLocalConversationIngress(std::move(hooks));
  }

  // Takes the backend's id of a conversation, such as "project" or "sketch-s1". The screens use
  // other ids, such as the one mainChat returns, and the gateway has to translate between the two
  // forms.
  std::string conversationPath(const std::string& conversationId = "project") const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
           "/conversations/" + conversationId;
  }
  std::string messagePath(const std::string& messageId,
                          const std::string& conversationId = "project") const {
    return conversationPath(conversationId) + "/messages/" + messageId;
  }
  // Reads the server's own store, not the client's view, so a result means the write has really
  // arrived. A document that does not exist gives nullopt.
  std::optional<Value> stored(const std::string& path) const {
    const std::optional<DocumentData> data = server->documents()->readTrusted(path).data;
    if (!data) return std::nullopt;
    return toValue(*data);
  }
  std::string mainChat() const { return "project-" + projectId; }

  // Runs a send to its end and lets a failure out to the test. The messageId argument overrides
  // one in the options, and an empty conversationId stands for the main chat.
  void send(const std::string& body, const std::string& messageId,
            RivuSendUserMessageOptions options = {}, std::string conversationId = "") {
    options.messageId = messageId;
    runTask(workspace->sendUserMessage(body, conversationId.empty() ? mainChat() : conversationId,
                                       projectId, std::move(options)));
  }

  // A user message the backend already holds, as a message sent earlier would be.
  void storeMessage(const std::string& messageId, const std::string& body, const Value& extra) {
    // The conversation is opened first so that the message lies under an existing one. This open
    // goes through the watched callables and is counted like the others.
    runTask(workspace->conversations().openWorkspaceConversation(
        {.conversationId = "project", .organizationId = organizationId, .projectId = projectId}));
    Value message{{"id", messageId},
                  {"organizationId", organizationId},
                  {"projectId", projectId},
                  {"conversationId", "project"},
                  {"author", "user"},
                  {"createdByAccountId", accountId()},
                  {"body", body}};
    // Fields in extra win over those above, which is how a test sets the dispatch state or failure
    // of a stored message.
    message.update(extra);
    storeTrusted(messagePath(messageId), message);
  }

  // Wraps the functions the backend has at construction, before SetUp puts this object in their
  // place in the second backend. Taking them from the watched backend would make it call itself.
  std::shared_ptr<WatchedCallables> callables =
      std::make_shared<WatchedCallables>(backend->services().functions);
  std::vector<std::string> cancelled;
  std::vector<std::string> cleared;
  std::vector<std::string> dispatched;
  bool localCancelFailure = false;
};

// ---- The record

TEST(WorkspaceConversationRecord, MapsTheBackendConversationForTheScreenIdentifier) {
  RivuConversationControl projectControl;
  projectControl.operationId = "op-project";
  RivuConversationControl ticketControl;
  ticketControl.operationId = "op-t1";
  ticketControl.state = "paused";
  RivuProjectConversation backend;
  backend.id = "project";
  backend.organizationId = "o1";
  backend.projectId = "p1";
  backend.title = "Main";
  backend.state = "active";
  backend.workTier = "complex";
  backend.reasoningLevel = "high";
  backend.serviceTier = "priority";
  backend.lastProvider = "codex";
  backend.preferredAgentBackend = "claude";
  backend.updatedAtIso8601 = "2026-01-02T00:00:00.000Z";
  // The controls are keyed by what they steer: "project" for the conversation as a whole, a
  // ticket's id for that ticket.
  backend.executionControls = RivuProjectConversation::KeyedMap<RivuConversationControl>{
      {"project", projectControl}, {"t1", ticketControl}};

  struct Case {
    std::string id;
    std::optional<std::int64_t> generation;
    std::optional<std::string> clearedAt;
    RivuConversationScope scope;
    std::string scopeId;
    std::optional<std::int64_t> clearedGeneration;
    std::optional<std::string> controlOperation;
  };
  // The cleared generation is the one before the current, and needs both a clearing time and a
  // generation above zero: 3 gives 2 and 1 gives 0, while 0 gives none, as does 5 without a time.
  // A ticket keeps the project's scope but takes its own control, so t2, which has none, does not
  // inherit the project's. The gallery has no sketch of its own, so its scopeId is the project.
  const std::vector<Case> cases = {
      {"project-p1", 3, "2026-01-01T00:00:00.000Z", RivuConversationScope::project, "p1", 2,
       "op-project"},
      {"ticket::p1::t1", 0, "2026-01-01T00:00:00.000Z", RivuConversationScope::project, "p1",
       std::nullopt, "op-t1"},
      {"ticket::p1::t2", 5, std::nullopt, RivuConversationScope::project, "p1", std::nullopt,
       std::nullopt},
      {"sketch::p1::s1", std::nullopt, std::nullopt, RivuConversationScope::sketch, "s1",
       std::nullopt, "op-project"},
      {"sketches::p1::gallery", 1, "2026-01-01T00:00:00.000Z", RivuConversationScope::sketch, "p1",
       0, "op-project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    backend.conversationGeneration = c.generation;
    backend.clearedAtIso8601 = c.clearedAt;
    const RivuConversation view = RivuWorkspaceConversations::workspaceConversation(c.id, backend);
    EXPECT_EQ(view.id, c.id);
    EXPECT_EQ(view.projectId, "p1");
    EXPECT_EQ(view.scope, c.scope);
    EXPECT_EQ(view.scopeId, c.scopeId);
    EXPECT_EQ(view.role, RivuAgentRole::manager);
    // A conversation without a generation is shown as generation 0.
    EXPECT_EQ(view.conversationGeneration, c.generation.value_or(0));
    EXPECT_EQ(view.clearedConversationGeneration, c.clearedGeneration);
    EXPECT_EQ(
        view.executionControl ? std::optional(view.executionControl->operationId) : std::nullopt,
        c.controlOperation);
  }
  const RivuConversation view =
      RivuWorkspaceConversations::workspaceConversation("project-p1", backend);
  EXPECT_EQ(view.title, "Main");
  // The state "active" is what makes the view respond and think. The settings change names on the
  // way: workTier becomes model and reasoningLevel becomes reasoningEffort, while the last
  // provider and the preferred one stay apart as agentBackend and agentBackendPreference.
  EXPECT_TRUE(view.isResponding);
  EXPECT_EQ(view.activity, RivuConversationActivity::thinking);
  EXPECT_EQ(view.model, "complex");
  EXPECT_EQ(view.reasoningEffort, "high");
  EXPECT_EQ(view.serviceTier, "priority");
  EXPECT_EQ(view.agentBackend, "codex");
  EXPECT_EQ(view.agentBackendPreference, "claude");
  EXPECT_EQ(view.updatedAtIso8601, "2026-01-02T00:00:00.000Z");

  backend.state = "idle";
  // With the whole map gone, even the ticket that had a control above must come out without one.
  backend.executionControls.reset();
  const RivuConversation idle =
      RivuWorkspaceConversations::workspaceConversation("ticket::p1::t1", backend);
  EXPECT_FALSE(idle.isResponding);
  EXPECT_EQ(idle.activity, RivuConversationActivity::idle);
  EXPECT_FALSE(idle.executionControl);
}

// ---- Views

TEST_F(WorkspaceConversationsTest, AMainChatIsAbsentUntilTheOneOpenForAllScreensCreatesIt) {
  Seen<std::optional<RivuConversation>> first;
  Seen<std::optional<RivuConversation>> second;
  // Both screens subscribe before the event loop runs, so the second arrives while the open
  // started for the first is still unfinished.
  first.listen(workspace->observeConversation(mainChat()));
  second.listen(workspace->observeConversation(mainChat()));
  ASSERT_TRUE(spinUntil([&] {
    return !first.values.empty() && first.values.back() && !second.values.empty() &&
           second.values.back();
  }));
  // The first value is an absent conversation: the screen is told the current state at once and
  // does not wait for the open to finish.
  EXPECT_FALSE(first.values.front());
  const RivuConversation& record = *first.values.back();
  EXPECT_EQ(record.id, mainChat());
  EXPECT_EQ(record.scope, RivuConversationScope::project);
  EXPECT_EQ(record.scopeId, projectId);
  EXPECT_EQ(record.projectId, projectId);
  EXPECT_TRUE(first.errors.empty());
  EXPECT_TRUE(stored(conversationPath()));
  // Both screens met in one open.
  EXPECT_EQ(callables->count("openProjectConversation"), 1);

  const std::optional<RivuConversation> read = runTask(workspace->readConversation(mainChat()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, mainChat());
}

TEST_F(WorkspaceConversationsTest, ASketchConversationIsShownButNeverOpenedHere) {
  const std::string sketchChat = "sketch::" + projectId + "::s1";
  Seen<std::optional<RivuConversation>> seen;
  seen.listen(workspace->observeConversation(sketchChat));
  ASSERT_TRUE(spinUntil([&] { return !seen.values.empty(); }));
  // Lets pending work run, so that an unwanted open or a second value would have shown itself
  // before the checks below.
  flushEvents();
  ASSERT_EQ(seen.values.size(), 1u);
  EXPECT_FALSE(seen.values.front());
  EXPECT_EQ(callables->count("openProjectConversation"), 0);

  // Opens the conversation directly, as another part of the program would. It comes after the
  // count above because this call is counted too. The stream knows it as "sketch::<project>::s1"
  // although the backend's id is "sketch-s1".
  runTask(workspace->conversations().openWorkspaceConversation({.conversationId = "sketch-s1",
                                                                .organizationId = organizationId,
                                                                .projectId = projectId,
                                                                .sketchId = "s1"}));
  ASSERT_TRUE(spinUntil([&] { return seen.values.back().has_value(); }));
  EXPECT_EQ(seen.values.back()->scope, RivuConversationScope::sketch);
  EXPECT_EQ(seen.values.back()->scopeId, "s1");
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(WorkspaceConversationsTest, AFailedOpenIsAnErrorWhileTheLiveConversationKeepsComing) {
  callables->refused.insert("openProjectConversation");
  Seen<std::optional<RivuConversation>> seen;
  seen.listen(workspace->observeConversation(mainChat()));
  // Waits for an error and a value, since the refused open and the document's absence arrive
  // independently on the same stream.
  ASSERT_TRUE(spinUntil([&] { return !seen.errors.empty() && !seen.values.empty(); }));
  EXPECT_THAT(seen.errors.front(), ::testing::StartsWith("permission-denied"));

  // Another device opens it: this screen still follows the document.
  callables->refused.clear();
  // The refusal has to be lifted first, because this open passes through the same watched
  // callables as the failed one.
  runTask(workspace->conversations().openWorkspaceConversation(
      {.conversationId = "project", .organizationId = organizationId, .projectId = projectId}));
  ASSERT_TRUE(spinUntil([&] { return seen.values.back().has_value(); }));
  EXPECT_EQ(seen.values.back()->id, mainChat());
}

TEST_F(WorkspaceConversationsTest, IdentityFailuresArriveOnTheStreamAndFailTheCommands) {
  // Before any project is known, a form without a project names none.
  Seen<std::optional<RivuConversation>> noProject;
  // The ticket part is empty, so the id does not count as a ticket's form, and the p1 inside it is
  // not taken as the project. The failure comes through the stream, and listen itself does not
  // throw.
  noProject.listen(workspace->observeConversation("ticket::p1::"));
  ASSERT_TRUE(spinUntil([&] { return !noProject.errors.empty(); }));
  EXPECT_EQ(noProject.errors,
            (std::vector<std::string>{
                "invalid_state: Conversation ticket::p1:: has no project identity."}));
  EXPECT_TRUE(noProject.values.empty());

  Seen<RivuConversationFeedPage> unknown;
  unknown.listen(workspace->observeLatestFeedPage("project-missing", 20));
  // An unknown project is given up once the project list has not named it in time.
  flushEvents();
  advance(RivuWorkspaceProjects::kProjectListWait);
  ASSERT_TRUE(spinUntil([&] { return !unknown.errors.empty(); }));
  EXPECT_EQ(unknown.errors,
            (std::vector<std::string>{"invalid_state: Project missing is not available."}));
  EXPECT_TRUE(unknown.values.empty());

  runTask(backend->authentication().signOut());
  EXPECT_THAT(workspace->sendUserMessage("Hello", mainChat(), projectId),
              FailsWithCode("unauthenticated"));
  EXPECT_THAT(workspace->clearConversation(mainChat(), ""), FailsWithCode("unauthenticated"));
  // The refused send did not reach this device's host either: signing in is checked before the
  // early handover.
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(WorkspaceConversationsTest, TheLatestFeedPageIsLiveAndOlderPagesFollowItsCursor) {
  // Gives the ids m101 to m122, all three digits long, so the expected page borders are easy to
  // read off.
  for (int i = 1; i <= 22; ++i) send("Message " + std::to_string(i), "m" + std::to_string(100 + i));
  // A ticket's messages go to the ticket's own feed.
  RivuSendUserMessageOptions ticket;
  ticket.ticketId = "t1";
  send("For the ticket", "t-m1", ticket);

  Seen<RivuConversationFeedPage> latest;
  latest.listen(workspace->observeLatestFeedPage(mainChat(), 20));
  ASSERT_TRUE(spinUntil(
      [&] { return !latest.values.empty() && latest.values.back().entries.size() == 20; }));
  // Entries run from oldest to newest: of 22 messages the page holds the last 20, m103 to m122,
  // and leaves m101 and m102 for the older page. The ticket's message was sent last, so it would
  // be at the back if it had leaked into this feed.
  const RivuConversationFeedPage page = latest.values.back();
  EXPECT_EQ(page.entries.back().id, "m122");
  EXPECT_EQ(page.entries.front().id, "m103");
  EXPECT_TRUE(page.hasOlderEntries);
  ASSERT_TRUE(page.olderCursor);
  EXPECT_EQ(callables->count("openConversationFeed"), 1);

  Seen<RivuConversationFeedPage> older;
  older.listen(workspace->observeOlderFeedPage(mainChat(), *page.olderCursor, 20));
  // An older page can deliver a value before its entries are there, so the test waits for isLoaded
  // and not for the first value.
  ASSERT_TRUE(spinUntil([&] { return !older.values.empty() && older.values.back().isLoaded; }));
  std::vector<std::string> olderIds;
  for (const RivuConversationFeedEntry& entry : older.values.back().entries) {
    olderIds.push_back(entry.id);
  }
  EXPECT_EQ(olderIds, (std::vector<std::string>{"m101", "m102"}));

  // A new message reaches the live page.
  send("Newest", "m200");
  // The page subscribed to before this send has to change by itself, without a new listen.
  ASSERT_TRUE(spinUntil([&] { return latest.values.back().entries.back().id == "m200"; }));

  Seen<RivuConversationFeedPage> ticketFeed;
  ticketFeed.listen(workspace->observeLatestFeedPage("ticket::" + projectId + "::t1", 20));
  ASSERT_TRUE(spinUntil(
      [&] { return !ticketFeed.values.empty() && ticketFeed.values.back().entries.size() == 1; }));
  EXPECT_EQ(ticketFeed.values.back().entries.front().id, "t-m1");
  EXPECT_TRUE(latest.errors.empty());
  EXPECT_TRUE(older.errors.empty());
  EXPECT_TRUE(ticketFeed.errors.empty());
}

// ---- Sending

TEST_F(WorkspaceConversationsTest, APlainMessageIsHandedOverBeforeTheBackendHasItAndOnlyOnce) {
  send("Hello", "m1");
  // The missing "+stored" shows that the host got the message before the server did, and the
  // single entry shows that storing it afterwards caused no second handover.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"m1@sending"}));
  const std::optional<Value> message = stored(messagePath("m1"));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->value("dispatchState", ""), "queued");
  // No provider was asked for: this device's choice for the project goes with it.
  EXPECT_EQ(message->value("requestedProvider", ""), "claude");

  // A provider named in the options wins over the device's choice, which would have been "claude"
  // for this project.
  RivuSendUserMessageOptions chosen;
  chosen.requestedProvider = "codex";
  send("Again", "m2", chosen);
  EXPECT_EQ(stored(messagePath("m2"))->value("requestedProvider", ""), "codex");
  EXPECT_EQ(dispatched.size(), 2u);
}

TEST_F(WorkspaceConversationsTest, OtherMessagesAreHandedOverOnlyOnceStoredAndWaitingForAHost) {
  RivuSendUserMessageOptions withAttachment;
  withAttachment.attachments = {attachment()};
  send("See the picture", "m1", withAttachment);
  RivuSendUserMessageOptions forTicket;
  forTicket.ticketId = "t1";
  send("Steer the ticket", "m2", forTicket);
  // The attachment alone is enough to hold back the first message and the ticket alone the second:
  // both come with the state the backend gave them, after the write.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"m1@queued+stored", "m2@queued+stored"}));

  // A sketch message goes to the sketch's own conversation.
  RivuSketchContext sketch;
  sketch.projectId = projectId;
  sketch.sketchId = "s1";
  RivuSendUserMessageOptions forSketch;
  forSketch.sketchContext = sketch;
  dispatched.clear();
  send("Make it blue", "m3", forSketch, "sketch::" + projectId + "::s1");
  EXPECT_TRUE(stored(messagePath("m3", "sketch-s1")));
  ASSERT_EQ(dispatched.size(), 1u);
  // The text has no "+stored" to rely on here: the hook looks the message up in the main
  // conversation, while this one lies under sketch-s1. Just the id and state are compared.
  EXPECT_THAT(dispatched.front(), ::testing::StartsWith("m3@queued"));

  // Already taken by a host elsewhere: nothing to hand over.
  dispatched.clear();
  storeMessage("m4", "Taken", Value{{"dispatchState", "dispatched"}});
  RivuSendUserMessageOptions recovering;
  // The send is told to write the message only when there is none. It finds the stored one, takes
  // over its state "dispatched", and so finishes without an error and without a handover.
  recovering.onlyIfMissing = true;
  send("Taken", "m4", recovering);
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(WorkspaceConversationsTest, AStoredDispatchErrorFailsTheSend) {
  struct Case {
    Value failure;
    std::string code;
    std::string message;
  };
  // A stored failure with no details falls back to "unavailable" and a general text. One that
  // carries its own code and message passes both on unchanged.
  const std::vector<Case> cases = {
      {Value::object(), "unavailable", "The message could not be sent."},
      {Value{{"failureRivu", "resource-exhausted"}, {"failureMessage", "No host is free."}},
       "resource-exhausted", "No host is free."},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case has its own id, failed1 and failed2. With a shared id the second send could meet
    // the first case's message.
    const std::string messageId = "failed" + std::to_string(++serial);
    Value failed = c.failure;
    failed["dispatchState"] = "errors";
    storeMessage(messageId, "Lost", failed);
    RivuSendUserMessageOptions recovering;
    recovering.onlyIfMissing = true;
    recovering.messageId = messageId;
    // The failure has to carry the code from the document and the operation's label, so the
    // failure boundary must not have turned it into its general "unknown" error.
    EXPECT_THAT(workspace->sendUserMessage("Lost", mainChat(), projectId, recovering),
                test::FailsWithErrorThat<RivuFoundationException>(::testing::AllOf(
                    ::testing::Property(&RivuFoundationException::code, c.code),
                    ::testing::Property(&RivuFoundationException::operation,
                                        "send-project-conversation-message"),
                    ::testing::Property(&RivuFoundationException::message, c.message))));
  }
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(WorkspaceConversationsTest, ASketchMessageWaitsForThePendingSaveOfItsSketch) {
  const std::string sketchChat = "sketch::" + projectId + "::s1";
  RivuSketchContext sketch;
  sketch.projectId = projectId;
  sketch.sketchId = "s1";
  RivuSendUserMessageOptions options;
  options.sketchContext = sketch;
  options.messageId = "m1";

  Completer<void> saving;
  workspace->sketches().registerPendingSketchWrite(projectId, "s1", saving.future());
  // The task starts running when it is created and then waits for the save. It is kept in a
  // variable so that the test can look at the server while it is held up.
  QCoro::Task<void> sending = workspace->sendUserMessage("Now", sketchChat, projectId, options);
  flushEvents();
  // Not even the conversation exists yet, so the wait comes before the open and not just before
  // the message is written.
  EXPECT_FALSE(stored(conversationPath("sketch-s1")));
  saving.complete();
  runTask(std::move(sending));
  EXPECT_TRUE(stored(messagePath("m1", "sketch-s1")));
  // A finished save removes its own entry, so a later message does not wait for it again.
  EXPECT_FALSE(workspace->sketches().pendingSketchWrite(projectId, "s1"));

  Completer<void> failing;
  workspace->sketches().registerPendingSketchWrite(projectId, "s1", failing.future());
  options.messageId = "m2";
  QCoro::Task<void> blocked = workspace->sendUserMessage("Later", sketchChat, projectId, options);
  // The save fails after the send has begun to wait for it. Its error reaches the caller with its
  // own code and text, and the message is not written.
  failing.completeError(std::make_exception_ptr(Error("save_failed", "The sketch was not saved.")));
  EXPECT_THAT(std::move(blocked), FailsWithCode("save_failed", "The sketch was not saved."));
  EXPECT_FALSE(stored(messagePath("m2", "sketch-s1")));
}

// ---- Execution control

TEST_F(WorkspaceConversationsTest, StoppingATicketConversationStopsItsTicketHereAndOnTheBackend) {
  runTask(workspace->conversations().openWorkspaceConversation(
      {.conversationId = "project", .organizationId = organizationId, .projectId = projectId}));
  const std::string ticketChat = "ticket::" + projectId + "::t1";
  // One stop goes two ways with different ids: the local hook gets the screen's ticket id, while
  // the backend gets the conversation "project" with t1 as the target ticket.
  runTask(workspace->cancelConversationResponse(ticketChat, projectId));
  EXPECT_EQ(cancelled, (std::vector<std::string>{ticketChat}));
  const std::vector<Value> stops = callables->payloadsOf("controlProjectConversation");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].value("action", ""), "stop");
  EXPECT_EQ(stops[0].value("conversationId", ""), "project");
  EXPECT_EQ(stops[0].value("targetTicketId", ""), "t1");
  // The key joins the action, the screen's id and the current time in microseconds. The test can
  // rebuild it because its clock stands still until advance is called.
  EXPECT_EQ(stops[0].value("idempotencyKey", ""),
            "stop:" + ticketChat + ":" + std::to_string(clock.now().microsecondsSinceEpoch()));
  // An absent field and a null one mean the same here: a stop names no expected sequence and so
  // applies whatever the current one is.
  EXPECT_TRUE(!stops[0].contains("expectedSequence") || stops[0]["expectedSequence"].is_null());

  // Either side's failure fails the stop, after both ran.
  localCancelFailure = true;
  // The clock moves on so that this stop has a different time in its key from the one before it.
  advance(std::chrono::seconds(1));
  EXPECT_THAT(workspace->cancelConversationResponse(mainChat(), projectId),
              FailsWithCode("local", "The local turn did not stop."));
  // The backend was called a second time although the local stop failed, so the local failure did
  // not cut the command short.
  EXPECT_EQ(callables->count("controlProjectConversation"), 2);
  localCancelFailure = false;
  callables->refused.insert("controlProjectConversation");
  EXPECT_THAT(workspace->cancelConversationResponse(mainChat(), projectId),
              FailsWithCode("permission-denied"));
  // Three stops reached the local hook, among them the one the backend refused.
  EXPECT_EQ(cancelled.size(), 3u);
}

TEST_F(WorkspaceConversationsTest, ResumingChecksTheExpectedControlSequence) {
  runTask(workspace->conversations().openWorkspaceConversation(
      {.conversationId = "project", .organizationId = organizationId, .projectId = projectId}));
  // The caller chooses the sequence and the key, so a stale request and a current one differ in
  // nothing else that matters to the check. The returned task is run or matched by the test.
  const auto control = [this](std::string action, std::int64_t sequence, std::string key) {
    return workspace->controlConversationExecution({.action = std::move(action),
                                                    .conversationId = mainChat(),
                                                    .expectedControlSequence = sequence,
                                                    .idempotencyKey = std::move(key),
                                                    .projectId = projectId});
  };
  // The sequence starts at 0, and each accepted control raises it by one: the stop makes it 1. The
  // resume that still expects 0 is refused and changes nothing, so the next one, expecting 1, is
  // accepted and makes it 2.
  const RivuConversationControl stopped = runTask(control("stop", 0, "stop:manual:0000000001"));
  EXPECT_EQ(stopped.sequence, 1);
  EXPECT_THAT(control("resume", 0, "resume-for:m1-first"), FailsWithCode("failed-precondition"));
  const RivuConversationControl resumed = runTask(control("resume", 1, "resume-for:m1-second"));
  EXPECT_EQ(resumed.sequence, 2);
  EXPECT_EQ(resumed.state, "running");
  const Value lastControl = callables->payloadsOf("controlProjectConversation").back();
  EXPECT_TRUE(!lastControl.contains("targetTicketId") || lastControl["targetTicketId"].is_null());
}

// ---- Clearing and settings

TEST_F(WorkspaceConversationsTest, ClearingANeverOpenedConversationDoesNothing) {
  runTask(workspace->clearConversation(mainChat(), ""));
  // The backend is not asked at all, the device is not told of a clearing, and the conversation is
  // not created just to be cleared.
  EXPECT_EQ(callables->count("clearProjectConversation"), 0);
  EXPECT_TRUE(cleared.empty());
  EXPECT_FALSE(stored(conversationPath()));

  // Sending opens the conversation as a side effect, so the same clear now has something to work
  // on.
  send("Before the clear", "m1");
  // The blanks around the project id are deliberate: the command has to trim them to find the
  // project. The hook then gets the screen's id, and the generation goes from 0 to 1.
  runTask(workspace->clearConversation(mainChat(), "  " + projectId + " "));
  EXPECT_EQ(callables->count("clearProjectConversation"), 1);
  EXPECT_EQ(cleared, (std::vector<std::string>{mainChat()}));
  EXPECT_EQ(stored(conversationPath())->value("conversationGeneration", 0), 1);
}

TEST_F(WorkspaceConversationsTest, SettingsOpenTheConversationAndAnAbsentServiceTierClearsIt) {
  // Nothing has opened the conversation before this, so the document found below was created by
  // the settings command.
  runTask(workspace->updateConversationSettings({.conversationId = mainChat(),
                                                 .workTier = "complex",
                                                 .reasoningLevel = "high",
                                                 .serviceTier = "priority",
                                                 .agentBackendPreference = "claude"}));
  std::optional<Value> conversation = stored(conversationPath());
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->value("workTier", ""), "complex");
  EXPECT_EQ(conversation->value("reasoningLevel", ""), "high");
  EXPECT_EQ(conversation->value("serviceTier", ""), "priority");
  EXPECT_EQ(conversation->value("preferredAgentBackend", ""), "claude");

  // The two optional settings are cleared in different ways: leaving out serviceTier is enough,
  // while the preference has its own flag. The checks accept a field that is gone as well as one
  // set to null.
  runTask(workspace->updateConversationSettings({.conversationId = mainChat(),
                                                 .workTier = "normal",
                                                 .reasoningLevel = "low",
                                                 .clearAgentBackendPreference = true}));
  conversation = stored(conversationPath());
  EXPECT_FALSE(conversation->contains("serviceTier") && !conversation->at("serviceTier").is_null());
  EXPECT_FALSE(conversation->contains("preferredAgentBackend") &&
               !conversation->at("preferredAgentBackend").is_null());
  EXPECT_EQ(conversation->value("workTier", ""), "normal");
}

TEST_F(WorkspaceConversationsTest, SettingsAcrossProjectsGoToEachProjectOnceInOrder) {
  const auto create = [this](const std::string& name, const std::string& key) {
    const std::string id = runTask(foundation->createProject({.idempotencyKey = key,
                                                              .organizationId = organizationId,
                                                              .projectName = name,
                                                              .ticketPrefix = "X"}))
                               .id;
    return id;
  };
  const std::string second = create("Second", "create-project-0000002");
  const std::string third = create("Third", "create-project-0000003");
  const std::string fourth = create("Fourth", "create-project-0000004");
  // The list holds the current project in second place, and it is also given as projectId. It is
  // handled first and once, and the others follow in list order: current, second, third.
  runTask(workspace->updateManagerConversationSettingsAcrossProjects(
      {.model = "complex",
       .projectIds = {second, projectId, third},
       .reasoningLevel = "high",
       .projectId = projectId}));
  std::vector<std::string> opened;
  for (const Value& payload : callables->payloadsOf("openProjectConversation")) {
    opened.push_back(payload.value("projectId", ""));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{projectId, second, third}));
  for (const std::string& id : {projectId, second, third}) {
    const std::optional<DocumentData> data =
        server->documents()
            ->readTrusted("ostrel/v2/organizations/" + organizationId + "/projects/" + id +
                          "/conversations/project")
            .data;
    ASSERT_TRUE(data) << id;
    EXPECT_EQ(toValue(*data).value("workTier", ""), "complex");
  }

  // The first failure stops the projects after it.
  callables->calls.clear();
  // Cleared together with the names above, since the two lists are matched by index. The counts
  // below then cover this last command alone.
  callables->payloads.clear();
  callables->refusedProject = fourth;
  // The fourth project comes first because it is the current one, and its open is refused. That
  // refused call is the single one counted, so the third project was not reached and keeps
  // "complex" from the round before.
  EXPECT_THAT(
      workspace->updateManagerConversationSettingsAcrossProjects(
          {.model = "normal", .projectIds = {third}, .reasoningLevel = "low", .projectId = fourth}),
      FailsWithCode("permission-denied"));
  EXPECT_EQ(callables->count("openProjectConversation"), 1);
  EXPECT_EQ(stored("ostrel/v2/organizations/" + organizationId + "/projects/" + third +
                   "/conversations/project")
                ->value("workTier", ""),
            "complex");
}

}  // namespace
}  // namespace trevix::test
