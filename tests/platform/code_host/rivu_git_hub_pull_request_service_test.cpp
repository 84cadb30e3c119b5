/*
 * Checks how a request for a draft pull request turns into calls to GitHub's REST interface, with
 * scripted replies standing in for GitHub. The path under test is input checks, a read of the
 * repository by id, a lookup of open pull requests for the branch, and a creation when the lookup
 * finds nothing that fits. Tests queue replies on the server in the order the service will ask for
 * them, run draft(), and then inspect the result, the error or the recorded requests. Time comes
 * from a manual clock, so the timeout test moves it by hand.
 */
#include "platform/code_host/rivu_git_hub_pull_request_service.h"

#include "base/async/future.h"
#include "base/text.h"
#include "base/value.h"
#include "net/scripted_http_server.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using Service = RivuGitHubPullRequestService;
using test::ScriptedHttpServer;

// Has the same digits as the numeric id that repository() and pull() use by default. If the two
// drift apart, the default replies stop matching the default request.
const std::string kRepositoryId = "123456";
// Contains hex letters as well as digits, so upper-casing it gives a different string; the
// creation test relies on that to see the revision normalised.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
// Serves as the base commit of the scripted pull requests, and in one case as a head commit that
// differs from the requested one.
const std::string kOtherSha = "fedcba9876543210fedcba9876543210fedcba98";

// Turns a future back into a task, the form draft() returns, so a call that was started earlier
// can go to the same failure matcher. The co_await hands on the value or rethrows the failure.
template <typename T>
QCoro::Task<T> awaited(Future<T> future) {
  co_return co_await future;
}

QByteArray json(const Value& value) {
  return QByteArray::fromStdString(toJson(value));
}

// The owner appears twice, inside full_name and as owner.login, and the table of unfitting answers
// shows that a reply lacking the second is refused. From the default values the lookup gets
// octo/widgets in its path and octo in front of the branch in its head filter.
Value repository(std::int64_t id = 123456) {
  return Value{{"id", id}, {"full_name", "octo/widgets"}, {"owner", {{"login", "octo"}}}};
}

// The defaults describe an open draft that fits the request built by draft() in every respect, so
// a test overrides just the field it is about. Designated initialisers must keep the declaration
// order of these fields.
struct Pull {
  std::int64_t number = 7;
  std::string sha = kSha;
  bool draft = true;
  std::string state = "open";
  std::int64_t headRepositoryId = 123456;
  std::string headRef = "trevix/ticket-1";
};

// The base side is fixed to branch main in repository 123456 and only the head side varies. A
// different headRepositoryId therefore describes a pull request that comes from a fork with the
// same branch name.
Value pull(const Pull& p) {
  return Value{
      {"number", p.number},
      {"html_url", "https://github.com/octo/widgets/pull/" + std::to_string(p.number)},
      {"created_at", "2026-12-01T10:00:00Z"},
      {"draft", p.draft},
      {"state", p.state},
      {"head", {{"ref", p.headRef}, {"sha", p.sha}, {"repo", {{"id", p.headRepositoryId}}}}},
      {"base", {{"ref", "main"}, {"sha", kOtherSha}, {"repo", {{"id", 123456}}}}},
  };
}

class RivuGitHubPullRequestServiceTest : public test::ManualClockTest {
 protected:
  // Must stay declared before the service: members are initialised in declaration order, and the
  // service's settings read this server's address.
  ScriptedHttpServer server;
  Service service{clock, Service::Settings{.apiBaseAddress = server.address() + "/api",
                                           .webOrigin = "https://github.com"}};

  // Returns the service's task without awaiting it, so the caller chooses whether to run it to the
  // end, turn it into a future or pass it to a matcher. The token has blanks on both sides, while
  // the header check in the creation test expects it without them.
  QCoro::Task<RivuGitHubPullRequest> draft(std::string headSha = kSha,
                                           std::string title = "Fix the widget") {
    Service::DraftRequest request{.token = "  secret-token ",
                                  .providerRepositoryId = kRepositoryId,
                                  .baseBranch = "main",
                                  .headBranch = "trevix/ticket-1",
                                  .headSha = std::move(headSha),
                                  .title = std::move(title),
                                  .body = "Ticket T-1"};
    return service.findOrCreateDraft(std::move(request));
  }

  // A call that fails with `code` and a message that never holds the token.
  static auto failsWith(std::string code, Matcher<const std::string&> message = _) {
    // Joins the secrecy check to the expected message, so each failure matched through here is
    // also refused if its text holds the fixture's token. With the default wildcard, the rest of
    // the message is left open.
    return test::FailsWithCode<RivuGitHubPullRequestException>(
        std::move(code), AllOf(message, Not(HasSubstr("secret-token"))));
  }
};

// Calls the static checks directly, without a server or a service object, and walks along both
// sides of each limit.
TEST(RivuGitHubPullRequestServiceChecks, InputsFollowTheirRules) {
  struct Case {
    std::string value;
    bool valid;
  };
  // An id is decimal, does not start with 0 and has at most 16 digits: 1234567890123456 passes and
  // the same run with a 7 added fails. Blanks around it are tolerated, a sign or a letter is not.
  const Case ids[] = {{"1", true},  {" 42 ", true}, {"1234567890123456", true},
                      {"0", false}, {"012", false}, {"12345678901234567", false},
                      {"", false},  {"12a", false}, {"-1", false}};
  for (const Case& c : ids) {
    SCOPED_TRACE(c.value);
    if (c.valid) {
      EXPECT_NO_THROW(Service::requiredRepositoryId(c.value));
    } else {
      EXPECT_THROW(Service::requiredRepositoryId(c.value), RivuGitHubPullRequestException);
    }
  }
  // The length limit is inclusive at 240 characters. Blanks are accepted around the name but not
  // inside it, and the rejected names cover characters and sequences that git itself forbids in a
  // ref, such as two dots, a tilde or a backslash.
  const Case branches[] = {{std::string(240, 'b'), true},
                           {std::string(241, 'b'), false},
                           {" feature/x ", true},
                           {"a.b-c_d", true},
                           {"trailing.", false},
                           {"trailing/", false},
                           {"/leading", false},
                           {"two..dots", false},
                           {"a//b", false},
                           {"with space", false},
                           {"colon:x", false},
                           {"at@{x", false},
                           {"back\\slash", false},
                           {"tilde~", false},
                           {"caret^", false},
                           {"question?", false},
                           {"star*", false},
                           {"bracket[", false},
                           {"tab\tx", false},
                           {"", false},
                           {"   ", false}};
  for (const Case& c : branches) {
    SCOPED_TRACE(c.value);
    if (c.valid) {
      // The check also normalises: " feature/x " comes back as "feature/x", so callers have to use
      // the returned value and not their input.
      EXPECT_EQ(Service::requiredBranch(c.value, "headBranch"), text::trim(c.value));
    } else {
      // The second argument becomes part of the error code, here "invalid-" followed by
      // headBranch, while the message stays general and does not repeat the rejected name.
      EXPECT_THAT([&] { Service::requiredBranch(c.value, "headBranch"); },
                  test::ThrowsCode<RivuGitHubPullRequestException>(
                      "invalid-headBranch", "The GitHub branch identity is invalid."));
    }
  }
  // A revision is trimmed and lower-cased, so forty capital A's between blanks come back as forty
  // small ones. The lengths 40 and 64 match SHA-1 and SHA-256 ids; 39 characters, or a letter
  // beyond f, are refused.
  EXPECT_EQ(Service::requiredRevision(" " + std::string(40, 'A') + " ", "headSha"),
            std::string(40, 'a'));
  EXPECT_NO_THROW(Service::requiredRevision(std::string(64, 'f'), "headSha"));
  EXPECT_THROW(Service::requiredRevision(std::string(39, 'a'), "headSha"),
               RivuGitHubPullRequestException);
  EXPECT_THROW(Service::requiredRevision(std::string(40, 'g'), "headSha"),
               RivuGitHubPullRequestException);

  // The limit passed in is inclusive: 256 characters fit a limit of 256 and 257 do not. Text made
  // only of blanks counts as missing, however long it is.
  EXPECT_NO_THROW(Service::requiredText(std::string(256, 't'), "title", 256));
  EXPECT_NO_THROW(Service::requiredText(std::string(65'536, 'b'), "body", 65'536));
  EXPECT_THAT([&] { Service::requiredText("    ", "title", 256); },
              test::ThrowsCode<RivuGitHubPullRequestException>(
                  "invalid-title", "The draft pull request title is invalid."));
  EXPECT_THROW(Service::requiredText(std::string(257, 't'), "title", 256),
               RivuGitHubPullRequestException);
  // A newline counts as blank too, so a token that holds nothing else is treated as absent.
  EXPECT_THROW(Service::requiredToken(" \n"), RivuGitHubPullRequestException);
}

// Plain http passes only for the loopback address. Another scheme fails even on loopback, and an
// origin without a scheme fails as well. The last line shows that the default settings meet these
// rules themselves.
TEST(RivuGitHubPullRequestServiceChecks, OnlySecureOrLoopbackAddressesAreAccepted) {
  ManualClock clock;
  EXPECT_THROW(Service(clock, {.apiBaseAddress = "http://api.example.com"}), Error);
  EXPECT_THROW(Service(clock, {.apiBaseAddress = "ftp://127.0.0.1"}), Error);
  EXPECT_THROW(Service(clock, {.webOrigin = "github.com"}), Error);
  EXPECT_NO_THROW(Service(clock, {.apiBaseAddress = "http://127.0.0.1:9"}));
  EXPECT_NO_THROW(Service(clock, {}));
}

TEST_F(RivuGitHubPullRequestServiceTest, TheFirstFailingCheckWinsBeforeAnyRequest) {
  struct Case {
    Service::DraftRequest request;
    std::string code;
  };
  // The values are positional, in the order token, repository id, base branch, head branch, head
  // revision, title, body. Several rows break two rules at once to pin which is checked first: row
  // one has an empty token and id "0", and the id wins; row three has head branch "x..y" and
  // revision "bad", and the branch wins; row four shows the revision going before the base branch,
  // and row six the title before the body.
  const Case cases[] = {
      {{"", "0", "main", "x", kSha, "t", "b"}, "invalid-repository-id"},
      {{" ", "1", "main", "x", kSha, "t", "b"}, "missing-installation-token"},
      {{"k", "1", "main", "x..y", "bad", "t", "b"}, "invalid-headBranch"},
      {{"k", "1", "ma in", "x", "bad", "t", "b"}, "invalid-headSha"},
      {{"k", "1", "ma in", "x", kSha, "t", "b"}, "invalid-baseBranch"},
      {{"k", "1", "main", "x", kSha, " ", ""}, "invalid-title"},
      {{"k", "1", "main", "x", kSha, "t", ""}, "invalid-body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_THAT(service.findOrCreateDraft(c.request), failsWith(c.code));
  }
  // Shows that validation is finished before the network is touched; a request sent early would be
  // recorded here even if the call then failed with the right code.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RivuGitHubPullRequestServiceTest, CreatesADraftWhenNoneIsOpen) {
  server.script({.status = 200, .body = json(repository())});
  // This pull request has the right branch name but its head lies in repository 999, so it must be
  // passed over. If it were accepted, the call would return number 7 and never reach the creation.
  server.script({.status = 200, .body = json(Value::array({pull({.headRepositoryId = 999})}))});
  server.script({.status = 201, .body = json(pull({.number = 8}))});

  // Passes the revision in capitals although the reply holds it in small letters; the call
  // succeeds only because the input is normalised before the two are compared.
  const RivuGitHubPullRequest created = test::runTask(draft(text::toUpper(kSha)));
  EXPECT_EQ(created.pullRequestNumber, 8);
  EXPECT_EQ(created.pullRequestUrl, "https://github.com/octo/widgets/pull/8");
  EXPECT_EQ(created.providerRepositoryId, kRepositoryId);
  EXPECT_EQ(created.headBranch, "trevix/ticket-1");
  EXPECT_EQ(created.baseBranch, "main");
  EXPECT_EQ(created.headSha, kSha);
  EXPECT_TRUE(created.isDraft());
  EXPECT_EQ(created.createdAt.toIso8601(), "2026-12-01T10:00:00.000Z");

  const auto& requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/repositories/123456");
  // The header carries the trimmed token, without the blanks that draft() puts around it.
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Trevix-Rivu");
  EXPECT_EQ(requests[0].headers.at("x-github-api-version"), "2022-11-28");
  // The head filter is owner, colon, branch. Its colon must arrive as %3A and the slash of the
  // branch as %2F, so that both stay inside the query value.
  EXPECT_EQ(requests[1].target,
            "/api/repos/octo/widgets/pulls?state=open&head=octo%3Atrevix%2Fticket-1&base=main"
            "&per_page=100");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, "/api/repos/octo/widgets/pulls");
  // Compared as raw text, so the order of the keys matters as well as their values. Unlike the
  // lookup filter, head is sent here without the owner in front.
  EXPECT_EQ(requests[2].body, R"({"title":"Fix the widget","head":"trevix/ticket-1","base":"main",)"
                              R"("body":"Ticket T-1","draft":true})");
}

TEST_F(RivuGitHubPullRequestServiceTest, ReturnsTheOneOpenPullRequestItFinds) {
  // Marked ready for review by someone: returned as "open", nothing created.
  server.script({.status = 200, .body = json(repository())});
  // Of the three entries, the string is not an object and number 9 has another head branch, which
  // leaves number 7. Were either of them counted or fatal, the call would end in an error instead.
  server.script({.status = 200,
                 .body = json(Value::array({"not an object", pull({.draft = false}),
                                            pull({.number = 9, .headRef = "other"})}))});
  const RivuGitHubPullRequest found = test::runTask(draft());
  EXPECT_EQ(found.pullRequestNumber, 7);
  EXPECT_EQ(found.state, "open");
  EXPECT_FALSE(found.isDraft());
  // Two requests are the repository read and the lookup; a third would mean that a creation was
  // attempted despite the match.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A 422 can mean that someone else opened the pull request between the lookup and the creation.
// The service then repeats the lookup: in the first half it finds number 7 and returns it, in the
// second it finds nothing and reports the original rejection.
TEST_F(RivuGitHubPullRequestServiceTest, CreationAnswered422LooksUpOnceMore) {
  server.script({.status = 200, .body = json(repository())});
  server.script({.status = 200, .body = json(Value::array())});
  server.script({.status = 422, .body = json(Value{{"message", "A pull request exists"}})});
  server.script({.status = 200, .body = json(Value::array({pull({})}))});
  EXPECT_EQ(test::runTask(draft()).pullRequestNumber, 7);

  server.script({.status = 200, .body = json(repository())});
  server.script({.status = 200, .body = json(Value::array())});
  // The blanks around the message check trimming, since the expected text below is matched
  // exactly.
  server.script({.status = 422, .body = json(Value{{"message", "  Validation Failed  "}})});
  server.script({.status = 200, .body = json(Value::array())});
  EXPECT_THAT(draft(), failsWith("create-draft-pull-request-422", "Validation Failed"));
}

// Each row scripts the replies up to the point where the service should give up, then names the
// code and the exact message expected.
TEST_F(RivuGitHubPullRequestServiceTest, AnswersThatDoNotFitFail) {
  struct Case {
    const char* name;
    std::vector<ScriptedHttpServer::Reply> replies;
    std::string code;
    std::string message;
  };
  // Longer than the 500 characters that may be carried into the error, so the matching row expects
  // the first 500 and loses the last 100.
  const std::string longMessage(600, 'm');
  // A refused call gets a code made of the operation and the HTTP status, as in
  // resolve-github-repository-404, and a 200 whose body has the wrong shape is reported the same
  // way, as find-draft-pull-request-200. The rows also show where the rules differ: a pull request
  // that was found may be ready for review but must be open, while one just created must be a
  // draft. Text that is not JSON or not UTF-8 ends in the same code as a failed connection.
  const Case cases[] = {
      {"repository not found",
       {{.status = 404, .body = json(Value{{"message", "Not Found"}})}},
       "resolve-github-repository-404",
       "Not Found"},
      {"rejection message is bounded",
       {{.status = 403, .body = json(Value{{"message", longMessage}})}},
       "resolve-github-repository-403",
       std::string(500, 'm')},
      {"rejection without a message",
       {{.status = 500, .body = ""}},
       "resolve-github-repository-500",
       "GitHub rejected the draft pull request operation."},
      {"another repository",
       {{.status = 200, .body = json(repository(654321))}},
       "repository-identity-mismatch",
       "GitHub returned a different repository identity."},
      {"bad full name",
       {{.status = 200, .body = json(Value{{"id", 123456}, {"full_name", "a/b/c"}})}},
       "invalid-repository-name",
       "GitHub returned an invalid repository name."},
      {"no owner",
       {{.status = 200, .body = json(Value{{"id", 123456}, {"full_name", "octo/widgets"}})}},
       "invalid-repository-owner",
       "GitHub returned an invalid repository owner."},
      {"lookup not a list",
       {{.status = 200, .body = json(repository())}, {.status = 200, .body = "{}"}},
       "find-draft-pull-request-200",
       "GitHub rejected the draft pull request operation."},
      {"duplicates",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = json(Value::array({pull({}), pull({.number = 8})}))}},
       "duplicate-pull-requests",
       "GitHub returned more than one open pull request for this branch."},
      {"found with another head commit",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = json(Value::array({pull({.sha = kOtherSha})}))}},
       "pull-request-revision-mismatch",
       "The draft pull request does not represent the pushed checkpoint."},
      {"found but closed",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = json(Value::array({pull({.draft = false, .state = "closed"})}))}},
       "pull-request-state-invalid",
       "The checkpoint pull request is no longer open."},
      {"created with an empty body",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = "[]"},
        {.status = 201, .body = ""}},
       "invalid-pull-request-response",
       "GitHub returned an incomplete pull request."},
      {"created for another branch",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = "[]"},
        {.status = 201, .body = json(pull({.headRef = "elsewhere"}))}},
       "pull-request-identity-mismatch",
       "GitHub returned a pull request for different source."},
      {"created as ready",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = "[]"},
        {.status = 201, .body = json(pull({.draft = false}))}},
       "created-pull-request-is-not-draft",
       "GitHub did not create the checkpoint pull request as a draft."},
      {"created with a bad head commit",
       {{.status = 200, .body = json(repository())},
        {.status = 200, .body = "[]"},
        {.status = 201, .body = json(pull({.sha = "xyz"}))}},
       "invalid-response head SHA",
       "The GitHub source revision is invalid."},
      {"not JSON",
       {{.status = 200, .body = "{nope"}},
       "request-failed",
       "Trevix Rivu could not reach GitHub for the draft pull request."},
      {"not UTF-8",
       {{.status = 200, .body = "{\"id\":\"\xff\"}"}},
       "request-failed",
       "Trevix Rivu could not reach GitHub for the draft pull request."},
  };
  // All rows share one server and one service. A row has to use up exactly the replies it scripts,
  // because a leftover would be served to the next row and make that one fail instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& reply : c.replies) server.script(reply);
    EXPECT_THAT(draft(), failsWith(c.code, c.message));
  }
  // Checked once after the loop, so it covers the requests of the whole table.
  EXPECT_EQ(server.unscripted(), 0);
}

TEST_F(RivuGitHubPullRequestServiceTest, ResponsesAreCappedAtOneMebibyte) {
  // A repository answer padded with JSON whitespace to exactly the cap is read.
  QByteArray exact = json(repository());
  // Adds as many blanks as are missing up to the limit. Trailing whitespace is legal in JSON, so
  // the size changes while the parsed value does not.
  exact.append(QByteArray(static_cast<qsizetype>(Service::kMaxResponseBytes) - exact.size(), ' '));
  server.script({.status = 200, .body = exact});
  server.script({.status = 200, .body = json(Value::array({pull({})}))});
  EXPECT_EQ(test::runTask(draft()).pullRequestNumber, 7);

  // One byte more is enough to fail. The repository read is the first request, so no lookup reply
  // needs to be scripted.
  server.script({.status = 200, .body = exact + " "});
  EXPECT_THAT(draft(), failsWith("response-too-large"));
}

TEST_F(RivuGitHubPullRequestServiceTest, AStalledBodyTimesOut) {
  server.script({.status = 200, .body = json(repository()), .stallAfter = 5});
  Future<RivuGitHubPullRequest> call = toFuture(draft());
  // The clock may be moved only after the request has reached the server; moving it earlier could
  // let the time pass before the service waits for the body.
  ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 1; }));
  flushEvents();
  EXPECT_FALSE(call.isDone());
  // Moves the manual clock by the full limit in one step, so the timeout fires without any real
  // waiting.
  advance(Service::kChunkTimeout);
  EXPECT_THAT(awaited(call),
              failsWith("request-timeout",
                        "GitHub did not answer the draft pull request request in time."));
}

TEST_F(RivuGitHubPullRequestServiceTest, UnreachableServerAndCloseFailTheRequest) {
  {
    // Listening on port 0 lets the system pick a port, which is read before the socket is closed.
    // Nothing listens there afterwards, so the connection is refused at once.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    Service unreachable(clock, {.apiBaseAddress = "http://127.0.0.1:" + std::to_string(port)});
    EXPECT_THAT(unreachable.findOrCreateDraft({.token = "k",
                                               .providerRepositoryId = "1",
                                               .baseBranch = "main",
                                               .headBranch = "x",
                                               .headSha = kSha,
                                               .title = "t",
                                               .body = "b"}),
                failsWith("request-failed"));
  }
  server.script({.status = 200, .body = json(repository()), .stallAfter = 1});
  Future<RivuGitHubPullRequest> call = toFuture(draft());
  ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 1; }));
  // Closes the service while the body is still stalled. The clock has not moved, so the failure
  // must come from the close and not from the timeout, as its code confirms.
  service.close();
  EXPECT_THAT(awaited(call), failsWith("request-failed"));
}

}  // namespace
}  // namespace trevix
