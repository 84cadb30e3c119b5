/*
 * Exercises reading, setting and consenting to an organization's work policy, first through the
 * foundation gateway against the embedded backend and then against scripted callables. The first
 * fixture's cases change the policy through the gateway and check either the returned policy or
 * the stored document read back. A second organization, written straight into the server's store,
 * lets a case choose the account's membership. The derived fixture adds a gateway with scripted
 * callables, so its cases look at the payload that is sent and at how an answer is read. Failures
 * become one line of text, which lets tables compare success and refusal alike.
 */
#include "backend/api/document_reference.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/async/stream.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// The cases write and delete memberships here at will; the account's personal organization is left
// as the base fixture made it.
constexpr const char* kOtherOrganization = "org-shared";

// Holds the ways around the gateway: put writes on the server's side, storedPolicy reads the
// document itself, and resolution builds a consent that is valid as it stands, so a case changes
// only the field it is about.
class WorkPolicyTest : public test::FoundationTest {
 protected:
  // An organization the signed-in account belongs to with `membership` (none when empty).
  void joinOtherOrganization(std::optional<DocumentData> membership) {
    put("", {{"name", "Shared"}});
    // Without a membership nothing is written, and an earlier one stays in place; a case that
    // reuses the organization must delete the old document itself.
    if (membership) put("/members/" + accountId(), *membership);
  }

  // The relative path is appended as given, so a document below the organization needs its leading
  // slash: "/members/x" ends up at ostrel/v2/organizations/org-shared/members/x. The write goes to
  // the server's store and not through the signed-in client.
  void put(const std::string& relativePath, DocumentData data) {
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(std::string("ostrel/v2/organizations/") +
                                         kOtherOrganization + relativePath),
                       SetMode::Overwrite,
                       std::move(data),
                       {}}},
        {});
  }

  // A missing document comes back as a null Value, which a case can test with is_null().
  // Timestamps are normalized so that stored fields can be compared with the text the gateway
  // returns.
  Value storedPolicy(const std::string& organizationId) {
    const DocumentSnapshot snapshot = runTask(backend->documents().get(
        DocumentReference("ostrel/v2/organizations/" + organizationId + "/settings/work"),
        Source::Server));
    return snapshot.exists() ? RivuFoundationFamily::normalizeTimestamps(snapshot.data()) : Value();
  }

  // Both merge policies are review, so even a decline built here is accepted unchanged; a case
  // that wants automatic merging has to raise a policy itself. The organization is the personal
  // one until the case replaces it.
  RivuAutomaticMergeConsentResolution resolution(RivuAutomaticMergeConsentDecision decision,
                                                 const std::string& key) {
    return {.consentVersion = "automatic-merge-v1",
            .decision = decision,
            .idempotencyKey = key,
            .mainChatQuickFixMergePolicy = RivuMergePolicy::review,
            .organizationId = personalOrganizationId(),
            .ticketMergePolicy = RivuMergePolicy::review};
  }

  // Joins code, operation and message, for example "permission-denied
  // set-organization-work-policy: You are not a member of this organization." Only
  // RivuFoundationException is caught; an exception of another type leaves the helper and fails
  // the test.
  std::string failureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const RivuFoundationException& e) {
      return e.code() + " " + e.operation() + ": " + e.message();
    }
    return "complete";
  }
};

// With no document stored, the stream still emits a policy: both merge policies are unset and
// consent is required. The same subscription then has to deliver the policy that is set
// afterwards.
TEST_F(WorkPolicyTest, AnOrganizationWithoutAStoredPolicyObservesTheDefaultsUntilOneIsSet) {
  std::vector<RivuOrganizationWorkPolicy> seen;
  // The callback holds a reference to seen. Declaring the vector first makes it outlive the
  // subscription object even when an ASSERT leaves the test before cancel().
  StreamSubscription subscription =
      foundation->observeOrganizationWorkPolicy(personalOrganizationId())
          .listen([&seen](const RivuOrganizationWorkPolicy& policy) { seen.push_back(policy); },
                  [](std::exception_ptr) { ADD_FAILURE() << "the policy stream failed"; });
  // This must be an ASSERT, because front() on an empty vector is undefined.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  // Refers into the vector, which a later push_back may reallocate, so it must not be used once
  // the policy is set below.
  const RivuOrganizationWorkPolicy& missing = seen.front();
  EXPECT_EQ(missing.organizationId, personalOrganizationId());
  EXPECT_EQ(missing.ticketMergePolicy, std::nullopt);
  EXPECT_EQ(missing.mainChatQuickFixMergePolicy, std::nullopt);
  EXPECT_EQ(missing.automaticMergeConsent, nullptr);
  EXPECT_EQ(missing.requiredAutomaticMergeConsentVersion, "automatic-merge-v1");
  EXPECT_EQ(missing.createdAtIso8601, "");
  EXPECT_TRUE(missing.requiresAutomaticMergeConsent());

  runTask(foundation->setOrganizationWorkPolicy("work-policy-key-0001", personalOrganizationId(),
                                                RivuMergePolicy::automatic,
                                                RivuMergePolicy::review));
  // Waits for the content of the last policy and not for a number of them, so the test holds
  // however many times the stream emits around the write.
  ASSERT_TRUE(test::spinUntil([&] { return seen.back().ticketMergePolicy.has_value(); }));
  EXPECT_EQ(seen.back().ticketMergePolicy, RivuMergePolicy::automatic);
  EXPECT_EQ(seen.back().mainChatQuickFixMergePolicy, RivuMergePolicy::review);
  EXPECT_EQ(seen.back().updatedByAccountId, accountId());
  // Exact equality works because the clock stands still until a test advances it.
  EXPECT_EQ(seen.back().updatedAtIso8601, clock.now().toIso8601());
  subscription.cancel();
}

// Follows one document through four writes to tell what is replaced from what is kept. The
// creation time and, once given, the consent have to survive, while each policy passed explicitly
// replaces the stored one.
TEST_F(WorkPolicyTest, SettingAndResolvingConsentKeepWhatTheyDoNotChange) {
  const std::string organizationId = personalOrganizationId();
  // Taken before the clock is advanced, so a later match means the creation time was kept and not
  // written again.
  const std::string created = clock.now().toIso8601();
  const RivuOrganizationWorkPolicy first = runTask(foundation->setOrganizationWorkPolicy(
      "work-policy-key-0001", organizationId, RivuMergePolicy::review, RivuMergePolicy::automatic));
  EXPECT_EQ(first.organizationId, organizationId);
  EXPECT_EQ(first.ticketMergePolicy, RivuMergePolicy::review);
  EXPECT_EQ(first.mainChatQuickFixMergePolicy, RivuMergePolicy::automatic);
  EXPECT_EQ(first.createdAtIso8601, created);

  // No quick-fix policy given: the stored one stays.
  clock.advance(std::chrono::seconds(5));
  const RivuOrganizationWorkPolicy second = runTask(foundation->setOrganizationWorkPolicy(
      "work-policy-key-0002", organizationId, RivuMergePolicy::automatic, std::nullopt));
  EXPECT_EQ(second.ticketMergePolicy, RivuMergePolicy::automatic);
  EXPECT_EQ(second.mainChatQuickFixMergePolicy, RivuMergePolicy::automatic);
  EXPECT_EQ(second.createdAtIso8601, created);
  EXPECT_EQ(second.updatedAtIso8601, clock.now().toIso8601());
  // Both policies are automatic by now, yet there is no consent: setting a policy does not record
  // one, it takes resolveAutomaticMergeConsent.
  EXPECT_FALSE(second.hasCurrentAutomaticMergeConsent());

  RivuAutomaticMergeConsentResolution accept =
      resolution(RivuAutomaticMergeConsentDecision::accept, "merge-consent-key-01");
  // Only the ticket policy is raised. The quick-fix policy goes out as review and, unlike the
  // std::nullopt above, replaces the stored automatic.
  accept.ticketMergePolicy = RivuMergePolicy::automatic;
  const RivuOrganizationWorkPolicy consented =
      runTask(foundation->resolveAutomaticMergeConsent(std::move(accept)));
  EXPECT_TRUE(consented.hasCurrentAutomaticMergeConsent());
  EXPECT_EQ(consented.ticketMergePolicy, RivuMergePolicy::automatic);
  EXPECT_EQ(consented.mainChatQuickFixMergePolicy, RivuMergePolicy::review);
  EXPECT_EQ(consented.createdAtIso8601, created);

  // The decision accept is stored as the status "accepted", and the deciding account, which
  // resolution() does not set, is recorded beside it.
  const Value stored = storedPolicy(organizationId);
  EXPECT_EQ(stored.at("automaticMergeConsent").at("status"), "accepted");
  EXPECT_EQ(stored.at("automaticMergeConsent").at("version"), "automatic-merge-v1");
  EXPECT_EQ(stored.at("automaticMergeConsent").at("decidedByAccountId"), accountId());
  EXPECT_EQ(stored.at("requiredAutomaticMergeConsentVersion"), "automatic-merge-v1");

  // A later policy change keeps the recorded consent.
  const RivuOrganizationWorkPolicy later = runTask(foundation->setOrganizationWorkPolicy(
      "work-policy-key-0003", organizationId, RivuMergePolicy::review, std::nullopt));
  EXPECT_TRUE(later.hasCurrentAutomaticMergeConsent());
}

// Both calls are repeated with their first key and the same arguments, once for setting the policy
// and once for a decline.
TEST_F(WorkPolicyTest, ARepeatedKeyGetsTheFirstAnswerAndChangesNothing) {
  const std::string organizationId = personalOrganizationId();
  const RivuOrganizationWorkPolicy first = runTask(foundation->setOrganizationWorkPolicy(
      "work-policy-key-0001", organizationId, RivuMergePolicy::review, std::nullopt));
  // Without this step a second write would carry the same time as the first, and the comparison of
  // updatedAtIso8601 could not tell a replay from a rewrite.
  clock.advance(std::chrono::seconds(5));
  const RivuOrganizationWorkPolicy repeated = runTask(foundation->setOrganizationWorkPolicy(
      "work-policy-key-0001", organizationId, RivuMergePolicy::review, std::nullopt));
  EXPECT_EQ(repeated.updatedAtIso8601, first.updatedAtIso8601);
  EXPECT_EQ(storedPolicy(organizationId).at("updatedAtIso8601"), first.updatedAtIso8601);

  runTask(foundation->resolveAutomaticMergeConsent(
      resolution(RivuAutomaticMergeConsentDecision::decline, "merge-consent-key-01")));
  const Value declined = storedPolicy(organizationId);
  EXPECT_EQ(declined.at("automaticMergeConsent").at("status"), "declined");
  clock.advance(std::chrono::seconds(5));
  runTask(foundation->resolveAutomaticMergeConsent(
      resolution(RivuAutomaticMergeConsentDecision::decline, "merge-consent-key-01")));
  // Compares the whole document, so a repeat that touched a single field, a timestamp included,
  // would fail here.
  EXPECT_EQ(storedPolicy(organizationId), declined);
}

// The one signed-in account takes six standings in the same organization in turn. Status counts
// before role: a removed admin gets the message for someone who is no member, not the one for a
// role that is too low.
TEST_F(WorkPolicyTest, OnlyActiveOwnersAndAdminsChangeThePolicy) {
  struct Case {
    const char* name;
    // std::nullopt stands for no membership document at all, which differs from one whose status
    // is "removed".
    std::optional<DocumentData> membership;
    // Either "complete" or the bare message; the code and operation shared by the refusals are put
    // in front of it in the loop.
    const char* outcome;
  };
  const std::string denied = "permission-denied set-organization-work-policy: ";
  const std::vector<Case> cases = {
      {"owner", DocumentData{{"status", "active"}, {"role", "owner"}}, "complete"},
      {"admin", DocumentData{{"status", "active"}, {"role", "admin"}}, "complete"},
      {"member", DocumentData{{"status", "active"}, {"role", "member"}},
       "Only owners and admins may change the organization's work policy."},
      {"coder", DocumentData{{"status", "active"}, {"role", "coder"}},
       "Only owners and admins may change the organization's work policy."},
      {"removed admin", DocumentData{{"status", "removed"}, {"role", "admin"}},
       "You are not a member of this organization."},
      {"stranger", std::nullopt, "You are not a member of this organization."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. The stranger depends on it: no membership is written for
    // that case, so the removed admin's document would still be there, and since it leads to the
    // same message the mix-up would go unnoticed.
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Delete,
                       DocumentReference(std::string("ostrel/v2/organizations/") +
                                         kOtherOrganization + "/members/" + accountId()),
                       SetMode::Overwrite,
                       {},
                       {}}},
        {});
    joinOtherOrganization(c.membership);
    // Each case needs a key of its own, as a repeated key returns the first answer. The first case
    // uses "work-policy-role-0" here and "work-policy-role-0-consent" for the consent.
    const std::string key = "work-policy-role-" + std::to_string(index++);
    const std::string expected =
        std::string(c.outcome) == "complete" ? "complete" : denied + c.outcome;
    EXPECT_EQ(failureOf([&] {
                runTask(foundation->setOrganizationWorkPolicy(
                    key, kOtherOrganization, RivuMergePolicy::review, std::nullopt));
              }),
              expected);
    RivuAutomaticMergeConsentResolution consent =
        resolution(RivuAutomaticMergeConsentDecision::accept, key + "-consent");
    consent.organizationId = kOtherOrganization;
    // Compares only whether the two calls agree on success. The texts cannot be equal on failure,
    // because expected carries the label of the set operation and consent fails under its own.
    EXPECT_EQ(failureOf([&] { runTask(foundation->resolveAutomaticMergeConsent(consent)); }) ==
                  "complete",
              expected == "complete");
  }
}

// The refusal arrives through the listener's error callback, so it is kept as an exception_ptr and
// rethrown inside failureOf to be read like the others.
TEST_F(WorkPolicyTest, AStrangersObservationFailsWithTheBackendsCode) {
  joinOtherOrganization(std::nullopt);
  std::exception_ptr failure;
  StreamSubscription subscription =
      foundation->observeOrganizationWorkPolicy(kOtherOrganization)
          .listen([](const RivuOrganizationWorkPolicy&) { ADD_FAILURE() << "a policy was seen"; },
                  [&failure](std::exception_ptr error) { failure = error; });
  ASSERT_TRUE(test::spinUntil([&] { return failure != nullptr; }));
  // The first 51 characters are the code (17), a space, the operation (32) and the colon; the
  // message after them is not compared.
  EXPECT_EQ(failureOf([&] { std::rethrow_exception(failure); }).substr(0, 51),
            "permission-denied observe-organization-work-policy:");
  subscription.cancel();
}

// Declining while asking for automatic merging contradicts itself and is refused; the same decline
// with review for both policies goes through.
TEST_F(WorkPolicyTest, ADeclineCannotAskForAutomaticMerging) {
  RivuAutomaticMergeConsentResolution decline =
      resolution(RivuAutomaticMergeConsentDecision::decline, "merge-consent-key-01");
  decline.mainChatQuickFixMergePolicy = RivuMergePolicy::automatic;
  EXPECT_THAT(foundation->resolveAutomaticMergeConsent(decline),
              FailsWithCode<RivuFoundationException>(
                  "invalid-argument", "Automatic merging needs the organization's consent."));
  // Null means that no policy document exists, so the refused decline stored nothing.
  EXPECT_TRUE(storedPolicy(personalOrganizationId()).is_null());

  decline.mainChatQuickFixMergePolicy = RivuMergePolicy::review;
  // A fresh key keeps this attempt apart from the refused one.
  decline.idempotencyKey = "merge-consent-key-02";
  const RivuOrganizationWorkPolicy declined =
      runTask(foundation->resolveAutomaticMergeConsent(decline));
  // A decline settles the question without granting anything, so the two flags differ here: a
  // decision is on record, a consent is not.
  EXPECT_TRUE(declined.hasCurrentMergePolicyDecision());
  EXPECT_FALSE(declined.hasCurrentAutomaticMergeConsent());
}

// The client's side of the two callables, against scripted answers.
class WorkPolicyCallsTest : public WorkPolicyTest {
 protected:
  // Built from the base fixture's clock and telemetry, which exist by the time this member is
  // initialized. The inherited foundation remains available, so a case has to call through
  // scripted to get the scripted answers.
  std::shared_ptr<RivuFoundationGatewayImpl> scripted =
      RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
};

TEST_F(WorkPolicyCallsTest, PayloadsNameThePoliciesAndANullQuickFixWhenNoneIsGiven) {
  callables->script("setOrganizationWorkPolicy", [](const Value&) { return Value::object(); });
  callables->script("resolveAutomaticMergeConsent", [](const Value&) { return Value::object(); });
  runTask(scripted->setOrganizationWorkPolicy("work-policy-key-0001", "org-1",
                                              RivuMergePolicy::automatic, std::nullopt));
  RivuAutomaticMergeConsentResolution consent =
      resolution(RivuAutomaticMergeConsentDecision::accept, "merge-consent-key-01");
  consent.organizationId = "org-1";
  // The surrounding spaces must be gone from the payload, which carries "automatic-merge-v2".
  consent.consentVersion = "  automatic-merge-v2 ";
  consent.ticketMergePolicy = RivuMergePolicy::automatic;
  runTask(scripted->resolveAutomaticMergeConsent(consent));
  ASSERT_EQ(callables->calls.size(), 2u);
  // The comparison is on the dumped text, so the order of the keys counts too, and a quick-fix
  // policy that was not given must appear as an explicit null instead of being left out.
  EXPECT_EQ(callables->calls[0].payload.dump(),
            R"({"organizationId":"org-1","ticketMergePolicy":"automatic",)"
            R"("mainChatQuickFixMergePolicy":null,"idempotencyKey":"work-policy-key-0001"})");
  EXPECT_EQ(callables->calls[1].payload.dump(),
            R"({"organizationId":"org-1","decision":"accept",)"
            R"("consentVersion":"automatic-merge-v2","ticketMergePolicy":"automatic",)"
            R"("mainChatQuickFixMergePolicy":"review","idempotencyKey":"merge-consent-key-01"})");
}

TEST_F(WorkPolicyCallsTest, AnswersAreReadFromTheirPolicyOrWholeForTheCallersOrganization) {
  struct Case {
    const char* name;
    Value answer;
    std::optional<RivuMergePolicy> ticketMergePolicy;
  };
  // In the first case the inner automatic wins over the review beside it. With no policy entry the
  // answer itself is read, giving review. A policy that is plain text leaves the ticket policy
  // unset without raising a failure.
  const std::vector<Case> cases = {
      {"inner policy",
       Value{{"policy", {{"organizationId", "org-other"}, {"ticketMergePolicy", "automatic"}}},
             {"idempotent", true},
             {"ticketMergePolicy", "review"}},
       RivuMergePolicy::automatic},
      {"whole answer", Value{{"ticketMergePolicy", "review"}}, RivuMergePolicy::review},
      {"policy that is no map", Value{{"policy", "automatic"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callables->script("setOrganizationWorkPolicy",
                      [answer = c.answer](const Value&) { return answer; });
    const RivuOrganizationWorkPolicy policy = runTask(scripted->setOrganizationWorkPolicy(
        "work-policy-key-0001", "org-1", RivuMergePolicy::review, std::nullopt));
    // The first answer names org-other, yet the result says org-1: the organization is taken from
    // the caller's argument and not from the answer.
    EXPECT_EQ(policy.organizationId, "org-1");
    EXPECT_EQ(policy.ticketMergePolicy, c.ticketMergePolicy);
    // None of the three answers has this field, so the client fills it in.
    EXPECT_EQ(policy.requiredAutomaticMergeConsentVersion, "automatic-merge-v1");
  }

  // An answer that is not an object at all is refused as data loss, unlike the object above whose
  // policy entry has the wrong kind.
  callables->script("resolveAutomaticMergeConsent", [](const Value&) { return Value("ok"); });
  RivuAutomaticMergeConsentResolution consent =
      resolution(RivuAutomaticMergeConsentDecision::accept, "merge-consent-key-01");
  EXPECT_EQ(failureOf([&] { runTask(scripted->resolveAutomaticMergeConsent(consent)); }),
            "data-loss resolve-automatic-merge-consent: The backend returned an invalid response.");
}

TEST_F(WorkPolicyCallsTest, BadConsentVersionsAndKeysAreRefusedBeforeAnythingIsSent) {
  const std::string limits =
      "invalid-argument validate-consentVersion: consentVersion is outside supported limits.";
  const std::string badKey =
      "invalid-argument validate-idempotency-key: The idempotency key is "
      "invalid.";
  struct Case {
    std::string version;
    std::string key;
    std::string outcome;
  };
  // The version's upper limit lies between the first two rows: 64 characters pass and 65 do not.
  // Spaces alone are refused with the same message as a version that is too long. The last row
  // pairs a good version with a key of five characters.
  const std::vector<Case> cases = {
      {std::string(64, 'v'), "merge-consent-key-01", "complete"},
      {std::string(65, 'v'), "merge-consent-key-01", limits},
      {"   ", "merge-consent-key-01", limits},
      {"automatic-merge-v1", "short", badKey},
  };
  // The callable would answer if it were reached, so a count of zero calls shows that the client
  // itself refused the input.
  callables->script("resolveAutomaticMergeConsent", [](const Value&) { return Value::object(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.key);
    // Keeps the count below to this case's own calls.
    callables->calls.clear();
    RivuAutomaticMergeConsentResolution consent =
        resolution(RivuAutomaticMergeConsentDecision::accept, c.key);
    consent.consentVersion = c.version;
    EXPECT_EQ(failureOf([&] { runTask(scripted->resolveAutomaticMergeConsent(consent)); }),
              c.outcome);
    EXPECT_EQ(callables->calls.size(), c.outcome == "complete" ? 1u : 0u);
  }
  callables->calls.clear();
  // Setting the policy refuses a bad key under the same operation label as the consent, so one
  // expected text serves both.
  EXPECT_EQ(failureOf([&] {
              runTask(scripted->setOrganizationWorkPolicy("short", "org-1", RivuMergePolicy::review,
                                                          std::nullopt));
            }),
            badKey);
  EXPECT_TRUE(callables->calls.empty());
}

}  // namespace
}  // namespace trevix
