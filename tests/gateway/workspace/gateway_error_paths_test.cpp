// Refusals and incomplete answers of the foundation gateway's project, draft and ticket reads,
// and of the workspace gateway's conversation opening, through their public interfaces: the
// embedded backend for what the client checks itself, scripted callables for answers the
// backend never gives.

#include "base/enum_names.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "support/error_matchers.h"
#include "support/failure_capture.h"
#include "support/foundation_fixture.h"
#include "support/temp_dir.h"
#include "workspace/translated_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

// "<code> <operation>: <message>" of the RivuFoundationException a task fails with.
template <typename T>
std::string refusalOf(QCoro::Task<T> task) {
  // The task is captured by reference and moved out when the lambda runs, so the lambda can run
  // only once. The cast to void drops the result, which lets one helper serve tasks of any T, void
  // included.
  const RivuFoundationException failure =
      foundationFailure([&task] { (void)runTask(std::move(task)); });
  // Code, operation and message are joined so that one string comparison checks all three, as in
  // "not-found update-ticket-draft: The ticket draft no longer exists."
  return failure.code() + " " + failure.operation() + ": " + failure.message();
}

// Two blanks go in front and one behind, so padded(120) is 123 characters long. Where a limit is
// 120, its acceptance shows that the length is measured after trimming, and padded(121) then fails
// by a single letter.
std::string padded(std::size_t length, char fill = 'a') {
  return "  " + std::string(length, fill) + " ";
}

// Both gateways take their clock and telemetry from the base fixture. Tests use foundation where
// the backend has to answer for real, and scripted where they choose the answer through
// callables->script and read callables->calls to see what was sent.
class GatewayErrorPathsTest : public FoundationProjectTest {
 protected:
  // Keys of one test told apart by a serial number.
  std::string key(const std::string& prefix) {
    // The serial is raised before it is used and is shared by all prefixes, so the first key of a
    // test may be "create-project-1000001" and the next "accept-ticket-1000002". Keys are unique
    // within one test only, because each test gets a new fixture object.
    return prefix + "-" + std::to_string(1'000'000 + ++m_serial);
  }

  // Each call draws a fresh idempotency key, so a second request with the same name and prefix is
  // still a new request and not a repeat of the first.
  RivuProjectCreationRequest projectRequest(std::string name, std::string prefix) {
    return {.idempotencyKey = key("create-project"),
            .organizationId = organizationId,
            .projectName = std::move(name),
            .ticketPrefix = std::move(prefix)};
  }

  // A request valid in every field, so that a test can spoil one field and know what caused the
  // refusal. The projectId stays unset here; the attaching case fills it in. Designated
  // initializers must follow the order in which the struct declares its fields, or this stops
  // compiling.
  RivuLocalRepositoryProjectRequest localRequest() {
    return {.defaultBranch = "main",
            .idempotencyKey = key("create-local-project"),
            .organizationId = organizationId,
            .projectName = "Web",
            .projectRootPath = "apps/web",
            .repositoryName = "monorepo",
            .repositoryStorageKey = "storage-key-1",
            .ticketPrefix = "WEB",
            .topology = RivuRepositoryTopology::monorepo};
  }

  // The foundation gateway over scripted callables: answers the backend never gives.
  std::shared_ptr<RivuFoundationGatewayImpl> scripted =
      RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);

 private:
  // Starts at zero for each test and only ever grows through key().
  int m_serial = 0;
};

// ---- Projects and repositories

TEST_F(GatewayErrorPathsTest, TicketPrefixesAreTrimmedUpperCasedAndALetterWithElevenMoreAtMost) {
  // One prefix as typed, with the form expected back from the backend.
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  // The two long entries stand on either side of the limit: "A23456789Z12" has 12 characters and
  // passes, "A23456789Z123" has 13 and fails. The others fail for a leading digit, a hyphen, no
  // characters at all, and a blank inside, which trimming does not remove.
  const std::vector<Case> cases = {
      {"  ab12 ", "AB12"},
      {"A23456789Z12", "A23456789Z12"},
      {"q", "Q"},
      {"A23456789Z123", {}},
      {"1AB", {}},
      {"AB-1", {}},
      {"", {}},
      {"A B", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // This asks whether a stored form is present, not whether it is empty.
    if (c.stored) {
      EXPECT_EQ(runTask(foundation->createProject(projectRequest("Project " + c.given, c.given)))
                    .ticketPrefix,
                *c.stored);
    } else {
      // The name "Refused" is valid, so the prefix is the only possible reason for the failure.
      EXPECT_EQ(refusalOf(foundation->createProject(projectRequest("Refused", c.given))),
                "invalid-argument validate-ticket-prefix: The ticket prefix is invalid.");
    }
  }
}

TEST_F(GatewayErrorPathsTest, DisplayNamesAreTrimmedAndBoundedPerField) {
  // The field name appears in the operation and again in the message, so projectName gives
  // "invalid-argument validate-projectName: projectName is outside supported limits."
  const auto limits = [](const std::string& field) {
    return "invalid-argument validate-" + field + ": " + field + " is outside supported limits.";
  };
  // Names of 120 characters after trimming, a default branch of 255: all accepted.
  RivuLocalRepositoryProjectRequest longest = localRequest();
  // Each field is filled with its own letter, so a value stored in the wrong field would show in
  // the comparisons below.
  longest.projectName = padded(120, 'p');
  longest.repositoryName = padded(120, 'r');
  longest.defaultBranch = padded(255, 'b');
  const RivuRepositoryProjectCreation created =
      runTask(foundation->createLocalRepositoryProject(longest));
  // The answers hold the trimmed text: 123 characters were sent for each name and 120 come back,
  // and 258 were sent for the branch and 255 come back.
  EXPECT_EQ(created.project.name, std::string(120, 'p'));
  EXPECT_EQ(created.repository.name, std::string(120, 'r'));
  EXPECT_EQ(created.project.defaultBranch, std::string(255, 'b'));

  // The field named here is the one the refusal must mention; change spoils just that field of a
  // valid request.
  struct Case {
    std::string field;
    std::function<void(RivuLocalRepositoryProjectRequest&)> change;
  };
  // Each field is tried one character over its limit and then with nothing left after trimming,
  // since blank and empty values are refused with the same message as overlong ones.
  const std::vector<Case> cases = {
      {"projectName", [](auto& r) { r.projectName = padded(121); }},
      {"projectName", [](auto& r) { r.projectName = "   "; }},
      {"repositoryName", [](auto& r) { r.repositoryName = padded(121); }},
      {"repositoryName", [](auto& r) { r.repositoryName = ""; }},
      {"defaultBranch", [](auto& r) { r.defaultBranch = padded(256); }},
      {"defaultBranch", [](auto& r) { r.defaultBranch = " "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // A new request for every case keeps the change of one case from leaking into the next, and
    // brings a new idempotency key.
    RivuLocalRepositoryProjectRequest request = localRequest();
    c.change(request);
    EXPECT_EQ(refusalOf(foundation->createLocalRepositoryProject(request)), limits(c.field));
  }

  // Creating a project without a repository keeps the same bound on the name: 120 letters pass and
  // 121 are refused under the same field name, projectName.
  const RivuFoundationProject named =
      runTask(foundation->createProject(projectRequest(padded(120), "LONG")));
  EXPECT_EQ(named.name, std::string(120, 'a'));
  EXPECT_EQ(refusalOf(foundation->createProject(projectRequest(padded(121), "LONG"))),
            limits("projectName"));
  // The nested project is optional, so the test stops here if it is absent; the next line
  // dereferences it.
  ASSERT_TRUE(named.project);
  // Only the name of the stored project is changed, so the refusal can come from nothing else. The
  // limit of 120 holds for a settings update too, but there the field is reported as "name" and
  // not "projectName".
  RivuProject renamed = *named.project;
  renamed.name = padded(121);
  EXPECT_EQ(refusalOf(foundation->updateProjectSettings(organizationId, renamed)), limits("name"));
}

TEST_F(GatewayErrorPathsTest, AnIncompleteProjectAnswerIsDataLoss) {
  // The smallest answer these cases count as complete: an organization, and a project with an id
  // and a name. Each case below lacks or spoils one part of it.
  const Value complete{{"organizationId", "o1"}, {"project", {{"id", "p1"}, {"name", "Shop"}}}};
  struct Case {
    std::string what;
    Value answer;
  };
  // A missing value, an empty one and one of the wrong type must all end in the same failure. An
  // empty organizationId therefore counts as absent, and the number 5 is not turned into a name.
  const std::vector<Case> cases = {
      {"no organization", Value{{"project", {{"id", "p1"}, {"name", "Shop"}}}}},
      {"an empty organization", Value{{"organizationId", ""}, {"project", complete["project"]}}},
      {"no project", Value{{"organizationId", "o1"}}},
      {"a project that is no map", Value{{"organizationId", "o1"}, {"project", "p1"}}},
      {"a project without id", Value{{"organizationId", "o1"}, {"project", {{"name", "Shop"}}}}},
      {"a mistyped name",
       Value{{"organizationId", "o1"}, {"project", {{"id", "p1"}, {"name", 5}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer is copied into the callable, which therefore does not depend on the loop variable
    // after this iteration.
    callables->script("createProject", [answer = c.answer](const Value&) { return answer; });
    // The request itself is valid, so the call gets past the client's own checks and the refusal
    // comes from reading the answer.
    EXPECT_EQ(refusalOf(scripted->createProject(projectRequest("Shop", "SHOP"))),
              "data-loss create-project: The backend returned an incomplete project.");
  }
  // The counterpart of the cases above: with nothing missing the same call succeeds, which shows
  // that the failures came from the spoiled parts and not from the script.
  callables->script("createProject", [complete](const Value&) { return complete; });
  EXPECT_EQ(runTask(scripted->createProject(projectRequest("Shop", "SHOP"))).id, "p1");
}

TEST_F(GatewayErrorPathsTest, AnIncompleteRepositoryCreationIsDataLossWithItsReasonAsCause) {
  const Value repository{{"id", "r1"}, {"organizationId", "o1"}, {"name", "monorepo"}};
  const Value project{{"id", "p1"}, {"name", "Web"}, {"repositoryId", "r1"}};
  // Builds a new complete answer on each call and then applies one change to it, so repository and
  // project themselves stay unspoiled. An empty change yields the complete answer.
  const auto answer = [&](const std::function<void(Value&)>& change) {
    Value creation{{"organizationId", "o1"}, {"repository", repository}, {"project", project}};
    change(creation);
    return creation;
  };
  struct Case {
    std::string what;
    Value answer;
    // The decoding failure behind it, or none where the answer decodes but names too little.
    std::optional<std::string> decodingCode;
  };
  // The first five answers have readable records but fail the check that the ids are present and
  // agree: a project with repositoryId "r2" does not belong to repository "r1". The last three
  // cannot be decoded at all, because a record is missing or a value has the wrong type.
  const std::vector<Case> cases = {
      {"a project of another repository",
       answer([](Value& a) { a["project"]["repositoryId"] = "r2"; }),
       {}},
      {"a project without repository",
       answer([](Value& a) { a["project"].erase("repositoryId"); }),
       {}},
      {"no organization", answer([](Value& a) { a.erase("organizationId"); }), {}},
      {"a repository without id", answer([](Value& a) { a["repository"].erase("id"); }), {}},
      {"a project without id", answer([](Value& a) { a["project"].erase("id"); }), {}},
      {"no project", answer([](Value& a) { a.erase("project"); }), "invalid_record"},
      {"a repository that is no map", answer([](Value& a) { a["repository"] = "r1"; }),
       "invalid_record"},
      {"a mistyped idempotent flag", answer([](Value& a) { a["idempotent"] = "yes"; }),
       "invalid_record"},
  };
  // Creating a project and attaching a repository to an existing one must judge an answer alike,
  // so every case runs through both; only the callable and the operation name differ.
  for (const bool attaching : {false, true}) {
    const std::string callable =
        attaching ? "attachLocalRepositoryToProject" : "createLocalRepositoryProject";
    const std::string operation =
        attaching ? "attach-local-repository-project" : "create-local-repository-project";
    // Each call makes a new request with its own key. The projectId is set only for attaching,
    // where it names the project that receives the repository.
    const auto creating = [&] {
      RivuLocalRepositoryProjectRequest request = localRequest();
      if (!attaching) return scripted->createLocalRepositoryProject(request);
      request.projectId = projectId;
      return scripted->attachLocalRepositoryProject(request);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(operation + ": " + c.what);
      callables->script(callable, [answer = c.answer](const Value&) { return answer; });
      // The exception itself is kept here, and not the string from refusalOf, because its cause is
      // examined further down.
      const std::optional<RivuFoundationException> failure =
          thrownAs<RivuFoundationException>([&] { runTask(creating()); });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code(), "data-loss");
      EXPECT_EQ(failure->operation(), operation);
      EXPECT_EQ(failure->message(), "The backend returned an incomplete repository and project.");
      // Rethrows the cause so that the matcher can inspect it like any thrown error. Passing a
      // null pointer to std::rethrow_exception is undefined behaviour, so a missing cause becomes
      // a logic_error, which the expectations below do not accept.
      const auto cause = [&failure] {
        if (!failure->cause()) throw std::logic_error("no cause");
        std::rethrow_exception(failure->cause());
      };
      // The outer failure is the same in all cases; only the cause tells an undecodable answer,
      // "invalid_record", from one that decodes but is incomplete, "format_error".
      if (c.decodingCode) {
        EXPECT_THAT(cause, ThrowsCode(*c.decodingCode));
      } else {
        EXPECT_THAT(cause, ThrowsCode("format_error", "Incomplete repository creation."));
      }
    }
    // The unchanged answer, scripted last, must pass through the same callable, with the project
    // pointing at repository "r1".
    callables->script(callable,
                      [complete = answer([](Value&) {})](const Value&) { return complete; });
    EXPECT_EQ(runTask(creating()).project.repositoryId, "r1");
  }
}

// ---- Ticket drafts

TEST_F(GatewayErrorPathsTest, DraftFieldsAreBoundedOnCreationAndUpdate) {
  // One message covers title, description and capabilities, so it does not tell which of them was
  // out of bounds; the case name in the trace does.
  const std::string refused =
      "invalid-argument validate-ticket-draft: The ticket draft fields are outside supported "
      "limits.";
  struct Case {
    std::string what;
    std::function<void(RivuTicketDraftRequest&)> change;
    bool accepted;
  };
  // Each limit is tried at its last accepted value and one beyond it: 200 characters for the
  // title, 50,000 for the description, 20 entries for the capabilities. The padded texts are three
  // characters longer than that when sent, so they pass only because trimming comes first.
  const std::vector<Case> cases = {
      {"a title of 200", [](auto& r) { r.title = padded(200); }, true},
      {"a title of 201", [](auto& r) { r.title = padded(201); }, false},
      {"a blank title", [](auto& r) { r.title = "  "; }, false},
      {"a description of 50,000", [](auto& r) { r.description = padded(50'000); }, true},
      {"a description of 50,001", [](auto& r) { r.description = padded(50'001); }, false},
      {"20 capabilities",
       [](auto& r) { r.requestedHostCapabilities = std::vector<std::string>(20, "gpu"); }, true},
      // Counted as given, blanks and repeats included.
      {"21 capabilities",
       [](auto& r) { r.requestedHostCapabilities = std::vector<std::string>(21, " "); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request starts out valid, and the case then changes a single field.
    RivuTicketDraftRequest request{
        .title = "Proposed", .organizationId = organizationId, .projectId = projectId};
    c.change(request);
    // The update gets the same three values as the creation, laid over a draft that already
    // exists, so both paths are held to the same limits.
    RivuTicketDraft edited = draft("Edit me");
    edited.title = request.title;
    edited.description = request.description;
    edited.requestedHostCapabilities = request.requestedHostCapabilities;
    if (c.accepted) {
      // The returned title is trimmed on both paths: padded(200) comes back as 200 letters, while
      // "Proposed" comes back as it was.
      EXPECT_EQ(runTask(foundation->createTicketDraft(request)).title, text::trim(request.title));
      EXPECT_EQ(runTask(foundation->updateTicketDraft(edited)).title, text::trim(request.title));
    } else {
      EXPECT_EQ(refusalOf(foundation->createTicketDraft(request)), refused);
      EXPECT_EQ(refusalOf(foundation->updateTicketDraft(edited)), refused);
    }
  }
}

TEST_F(GatewayErrorPathsTest, AGoneDraftCannotBeUpdated) {
  const RivuTicketDraft gone = draft("Gone");
  // Deletes the document directly in the backend while the test still holds its copy, so the
  // update names an id that nothing is stored under any more. The path has to match where the
  // draft lives, or the update would find it.
  removeTrusted("ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
                "/ticketDrafts/" + gone.id);
  EXPECT_EQ(refusalOf(foundation->updateTicketDraft(gone)),
            "not-found update-ticket-draft: The ticket draft no longer exists.");
}

TEST_F(GatewayErrorPathsTest, ADraftIsAcceptedOnlyIntoPlannedQueuedOrActiveBeforeAnythingIsSent) {
  // These states are refused by the client itself. No callable has been scripted at this point, so
  // the refusal cannot come from an answer.
  for (const RivuTicketLifecycle state :
       {RivuTicketLifecycle::review, RivuTicketLifecycle::completed, RivuTicketLifecycle::errors}) {
    SCOPED_TRACE(std::string(enumName(state)));
    EXPECT_EQ(refusalOf(scripted->acceptTicketDraft({.draftId = "d1",
                                                     .idempotencyKey = key("accept-ticket"),
                                                     .initialState = state,
                                                     .organizationId = organizationId,
                                                     .projectId = projectId})),
              "invalid-argument accept-ticket-draft: A draft may be accepted into planned, "
              "queued, or active.");
  }
  // This has to stand before the accepted states below, since those do send calls.
  EXPECT_TRUE(callables->calls.empty());

  callables->script("acceptTicketDraft", [](const Value&) {
    return Value{{"ticketId", "t1"}, {"number", 3}};
  });
  // The same request with only the state changed now goes through, and the ticket number 3 is read
  // from the scripted answer.
  for (const RivuTicketLifecycle state :
       {RivuTicketLifecycle::planned, RivuTicketLifecycle::queued, RivuTicketLifecycle::active}) {
    SCOPED_TRACE(std::string(enumName(state)));
    EXPECT_EQ(runTask(scripted->acceptTicketDraft({.draftId = "d1",
                                                   .idempotencyKey = key("accept-ticket"),
                                                   .initialState = state,
                                                   .organizationId = organizationId,
                                                   .projectId = projectId}))
                  .number,
              3);
    // The last recorded call is the one just made; it must carry the state as its enum name in
    // text form.
    EXPECT_EQ(callables->calls.back().payload.at("initialState"), std::string(enumName(state)));
  }
}

TEST_F(GatewayErrorPathsTest, IncompleteDraftAnswersAreDataLoss) {
  // The callable decides both which script is set and which gateway method is called.
  struct Case {
    std::string what;
    std::string callable;
    Value answer;
    std::string refusal;  // empty: accepted
  };
  const std::string noStatus =
      "data-loss discard-ticket-draft: Ticket proposal dismissal returned no status.";
  const std::string incomplete =
      "data-loss accept-ticket-draft: Ticket acceptance returned an incomplete result.";
  // For a dismissal, "pending" is treated like a missing status, and so is a number. For an
  // acceptance, a ticket number of 0 counts as missing while 1 is the lowest number tried that
  // passes, so ticket numbers start above zero.
  const std::vector<Case> cases = {
      {"a dismissal without status", "discardTicketDraft", Value::object(), noStatus},
      {"a dismissal of another status", "discardTicketDraft", Value{{"status", "pending"}},
       noStatus},
      {"a dismissal with a status of another kind", "discardTicketDraft", Value{{"status", 1}},
       noStatus},
      {"a dismissal", "discardTicketDraft", Value{{"status", "dismissed"}}, ""},
      {"an acceptance without ticket", "acceptTicketDraft", Value{{"number", 3}}, incomplete},
      {"an acceptance of number 0", "acceptTicketDraft", Value{{"ticketId", "t1"}, {"number", 0}},
       incomplete},
      {"an acceptance", "acceptTicketDraft", Value{{"ticketId", "t1"}, {"number", 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    callables->script(c.callable, [answer = c.answer](const Value&) { return answer; });
    // A coroutine lambda reads its captures through the closure object, so calling must stay alive
    // until the task has finished; running the task within this loop body ensures that. Awaiting
    // without using the results gives both methods the common type Task<void>.
    const auto calling = [&]() -> QCoro::Task<void> {
      if (c.callable == "discardTicketDraft") {
        co_await scripted->discardTicketDraft("d1", organizationId, projectId);
      } else {
        co_await scripted->acceptTicketDraft({.draftId = "d1",
                                              .idempotencyKey = key("accept-ticket"),
                                              .initialState = RivuTicketLifecycle::planned,
                                              .organizationId = organizationId,
                                              .projectId = projectId});
      }
    };
    // An accepted answer needs no further check, because a failure would throw out of runTask and
    // fail the test.
    if (c.refusal.empty()) {
      runTask(calling());
    } else {
      EXPECT_EQ(refusalOf(calling()), c.refusal);
    }
  }
  // A dismissal may also find that the draft was accepted already. That is reported as a status to
  // the caller and not as a failure.
  callables->script("discardTicketDraft", [](const Value&) {
    return Value{{"status", "accepted"}};
  });
  EXPECT_EQ(runTask(scripted->discardTicketDraft("d1", organizationId, projectId)),
            RivuPlanProposalStatus::accepted);
}

// ---- Ticket reads

TEST_F(GatewayErrorPathsTest, RefusedSearchesAndBlankIdentifiersFailWithTheGenericMessage) {
  // One ticket with the word "login" gives the searches below something to find, so an empty
  // result means no match and not an empty project.
  accept("Fix the login page", 1);
  const std::string refusal = "Search requires 1\u201310 whole words of at most 80 characters.";
  // Both cursor fields are left out by default, which asks for the first page; a test can then
  // supply only one of them.
  const auto search = [this](std::string query, std::optional<std::string> afterTicketId = {},
                             std::optional<std::string> afterUpdated = {}) {
    return foundation->searchTickets({.organizationId = organizationId,
                                      .projectId = projectId,
                                      .query = std::move(query),
                                      .afterTicketId = std::move(afterTicketId),
                                      .afterUpdatedAtIso8601 = std::move(afterUpdated)});
  };
  // Builds "word0 word1 ... word10 ", which is eleven words and one more than allowed.
  std::string eleven;
  for (int word = 0; word < 11; ++word) eleven += "word" + std::to_string(word) + " ";
  struct Case {
    std::string what;
    std::string query;
  };
  // Punctuation alone holds no word, so the second query counts zero. In the third, "login" would
  // match the ticket, but one word of 81 characters is enough to refuse the whole query.
  const std::vector<Case> cases = {
      {"eleven words", eleven},
      {"no word", "!!! ?"},
      {"a word of 81 characters", "login " + std::string(81, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The specific reason is looked for in the cause behind the reported failure, where the code
    // and text of the refusal are kept.
    EXPECT_THAT(causeOfTranslated(search(c.query), "search-tickets"),
                ThrowsCode("invalid_argument", refusal));
  }
  // The ticket id is given without the update time, and a page position needs both.
  EXPECT_THAT(causeOfTranslated(search("login", "t1"), "search-tickets"),
              ThrowsCode("invalid_argument", "Both ticket page cursor fields are required."));
  // Ten words, and a word of 80 characters, are searched.
  eleven.resize(eleven.rfind("word10"));
  // Cutting the text at "word10" leaves word0 to word9, which is exactly ten words. The search
  // runs and finds nothing, since the ticket contains none of them.
  EXPECT_TRUE(runTask(search(eleven)).tickets.empty());
  EXPECT_TRUE(runTask(search(std::string(80, 'x'))).tickets.empty());
  // The title has "login" in lower case, so this also shows that case does not matter.
  EXPECT_EQ(runTask(search("LOGIN")).tickets.size(), 1u);

  // Blanks alone are treated like an empty identifier; the quotes in the trace make the two cases
  // tell apart.
  for (const std::string blank : {"", "   "}) {
    SCOPED_TRACE("'" + blank + "'");
    EXPECT_THAT(causeOfTranslated(foundation->resolveTicket(blank, organizationId, projectId),
                                  "resolve-ticket"),
                ThrowsCode("invalid_argument", testing::HasSubstr("identifier")));
  }
}

// ---- Conversation views

class ConversationIdentityTest : public GatewayErrorPathsTest {
 protected:
  // The workspace gateway goes first, because it was built on the backend, sign-in and foundation
  // gateway of the base fixture, which the base TearDown may take down.
  void TearDown() override {
    workspace->dispose();
    GatewayErrorPathsTest::TearDown();
  }

  // Declared before workspace because members are initialised in this order and the workspace's
  // initialiser reads the path. Destruction runs the other way, so the folder outlasts this
  // reference to the gateway.
  TempDir journal;
  // Conversations open through the scripted callables; projects resolve through the backend.
  std::shared_ptr<RivuFoundationWorkspaceGateway> workspace =
      RivuFoundationWorkspaceGateway::create(
          RivuGatewayServices{.backend = withScriptedCallables(),
                              .auth = auth,
                              .telemetry = telemetry,
                              .proposalJournalRoot = journal.path()},
          std::make_shared<RivuProjectConversationGatewayImpl>(
              withScriptedCallables(),
              std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
          foundation, clock);
};

// Opens a conversation indirectly, by changing its settings, and checks that the answer is
// compared with what was asked for in id, project and organization before the change goes any
// further.
TEST_F(ConversationIdentityTest, AnOpenedConversationOfAnotherIdentityIsRefused) {
  struct Case {
    std::string what;
    std::string screen;  // the screen conversation whose settings change
    Value opened;        // what the backend answers the open with
  };
  const auto answer = [](std::string id, std::string project, std::string organization) {
    return Value{{"id", std::move(id)},
                 {"projectId", std::move(project)},
                 {"organizationId", std::move(organization)}};
  };
  // The screen's ids embed the project, while the backend's answers use short ids such as
  // "project" and carry the project and organization as separate fields.
  const std::string mainChat = "project-" + projectId;
  const std::string sketchChat = "sketch::" + projectId + "::s1";
  // Each answer differs in one respect only. The second and third keep the id "project", so they
  // are refused for the project or organization alone, and "sketch-s2" is refused because the
  // screen asked for sketch s1.
  const std::vector<Case> cases = {
      {"another conversation", mainChat, answer("sketches", projectId, organizationId)},
      {"another project", mainChat, answer("project", "p-other", organizationId)},
      {"another organization", mainChat, answer("project", projectId, "o-other")},
      {"another sketch", sketchChat, answer("sketch-s2", projectId, organizationId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    callables->script("openProjectConversation",
                      [opened = c.opened](const Value&) { return opened; });
    EXPECT_THAT(
        workspace->updateConversationSettings(
            {.conversationId = c.screen, .workTier = "complex", .reasoningLevel = "high"}),
        FailsWithCode("invalid_state", "The requested conversation identity did not match."));
    // The open is still the last call recorded, so no settings change was sent after the mismatch.
    EXPECT_EQ(callables->calls.back().name, "openProjectConversation");
  }
}

}  // namespace
}  // namespace trevix::test
