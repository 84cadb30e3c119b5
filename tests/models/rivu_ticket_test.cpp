/*
 * Checks ticket decoding and encoding together with the helpers that turn loosely written values
 * into fixed ones: worker tier, reasoning effort, status, merge policy and token budget. Decoding
 * is strict about the kind of plain fields and throws on a mismatch, but the helpers fall back to
 * a default. A ticket keeps the worker and backend text as it was given, and the resolved forms
 * appear through separate calls or in the encoded map. The last test covers the merge consent
 * record, which accepts two sets of keys.
 */
#include "models/rivu_ticket.h"
#include "models/rivu_automatic_merge_consent.h"
#include "models/rivu_merge_policy.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

// The capital in "Claude" is deliberate input for the copy test, where the resolved backend is
// lower case while the ticket keeps its own text. Absent manager, reviewer and publisher values
// are written as null, so the sample spells them out.
Value ticketSample() {
  return parseJson(R"({"id":"t1","projectId":"p1","epicId":"e1","number":7,"title":"Fix",
    "description":"D","status":"selfReview","priority":3,"subjectiveDecisionCount":1,
    "needsPreview":true,"createdAtIso8601":"2026-01-01T00:00:00.000Z",
    "updatedAtIso8601":"2026-01-02T00:00:00.000Z","position":4,"workerModel":"normal",
    "workerReasoningEffort":"high","managerModel":"m","managerReasoningEffort":null,
    "reviewerModel":null,"reviewerReasoningEffort":"low","publisherModel":null,
    "publisherReasoningEffort":null,"modelRecommendation":"r","idempotencyKey":"k",
    "planTokenBudget":1200,"agentBackend":"Claude","startBlockReason":"no_host",
    "startRequestedAtIso8601":"a","startDeadlineAtIso8601":"b","completedAtIso8601":"c",
    "mergePolicy":"automatic",
    "requestImages":[{"id":"i","url":"u","name":"n","mimeType":"image/png","kind":"image",
      "availability":"transferReady","retention":"ephemeralInput","transferLocator":"u"}],
    "requestExcerpt":"Please","requestExcerptAuthor":"Ann"})");
}

// The empty ticket is encoded before it is used, since toMap adds defaults that an empty map would
// lack.
INSTANTIATE_TEST_SUITE_P(
    Tickets, RecordRoundTrip,
    ::testing::Values(roundTripCase<RivuTicket>("ticket", ticketSample()),
                      roundTripCase<RivuTicket>("empty ticket",
                                                RivuTicket::fromMap(Value::object()).toMap())),
    roundTripCaseName);

TEST(RivuTicketTest, EmptyMapTakesDefaultsAndResolvedWorkerProfile) {
  const RivuTicket t = RivuTicket::fromMap(Value::object());
  EXPECT_EQ(t.status, RivuTicketStatus::draft);
  // The record remembers that no policy was given, although encoding writes "review" for it. Code
  // that needs to tell the two apart has to ask the ticket, not the encoded map.
  EXPECT_EQ(t.mergePolicy, std::nullopt);
  const Value encoded = t.toMap();
  EXPECT_EQ(encoded["workerModel"], "complex");
  EXPECT_EQ(encoded["workerReasoningEffort"], "medium");
  EXPECT_EQ(encoded["mergePolicy"], "review");
  EXPECT_TRUE(encoded["managerModel"].is_null());
  // Absence is encoded in two ways: managerModel above stays as a null, while these keys are left
  // out altogether.
  for (const char* key : {"planTokenBudget", "agentBackend", "startBlockReason",
                          "completedAtIso8601", "requestImages", "requestExcerpt"}) {
    EXPECT_FALSE(encoded.contains(key)) << key;
  }
}

TEST(RivuTicketTest, WrongKindsFail) {
  // A whole float such as 1.0 is still the wrong kind for an integer field, and "yes" is not read
  // as a boolean.
  for (const char* json :
       {R"({"title":1})", R"({"number":1.0})", R"({"needsPreview":"yes"})",
        R"({"createdAtIso8601":5})", R"({"requestImages":{}})", R"({"requestExcerpt":false})"}) {
    EXPECT_THROW(RivuTicket::fromMap(parseJson(json)), RecordDecodeError) << json;
  }
}

TEST(RivuTicketTest, WorkTierOfWorkerModels) {
  // Case and outer spaces are ignored. Tier names must match the whole text, so "simple-ish" falls
  // through to "complex", but "luna" and "terra" are found inside longer names. The simple group
  // is tested first: "luna-terra" holds both words and gives "simple". Unknown, empty and absent
  // models take "complex", the highest tier.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "complex"},   {"", "complex"},          {" SIMPLE ", "simple"},
      {"gpt-luna-mini", "simple"}, {"model-5.5", "simple"},  {"Terra-2", "normal"},
      {"normal", "normal"},        {"luna-terra", "simple"}, {"opus", "complex"},
      {"simple-ish", "complex"},
  };
  for (const auto& [model, tier] : cases) {
    EXPECT_EQ(resolveWorkerModel(model), tier) << model.value_or("<absent>");
  }
}

TEST(RivuTicketTest, ReasoningEfforts) {
  // Spaces, hyphens and underscores between the two words are interchangeable, even in a mixed run
  // such as "extra -  high". An unknown effort takes the middle level, so "minimal" becomes
  // "medium" rather than "low".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"xhigh", "high"},         {"extra high", "high"}, {"extra-high", "high"},
      {"EXTRA_HIGH", "high"},    {"ultra", "high"},      {"max", "high"},
      {" Low ", "low"},          {"MEDIUM", "medium"},   {"high", "high"},
      {"extra -  high", "high"}, {"minimal", "medium"},  {std::nullopt, "medium"},
  };
  for (const auto& [effort, level] : cases) {
    EXPECT_EQ(resolveWorkerReasoningEffort(effort), level) << effort.value_or("<absent>");
  }
}

TEST(RivuTicketTest, StatusDecoder) {
  // Two fallbacks are kept apart. Blank text, null and a number mean that no status was given and
  // yield draft, while text that is not recognised yields planned. Spaces are trimmed but case
  // counts, so " working " is accepted and "Working" ends up as planned.
  const std::pair<const char*, RivuTicketStatus> cases[] = {
      {R"(" working ")", RivuTicketStatus::working},
      {R"("Working")", RivuTicketStatus::planned},
      {R"("")", RivuTicketStatus::draft},
      {R"("  ")", RivuTicketStatus::draft},
      {"5", RivuTicketStatus::draft},
      {"null", RivuTicketStatus::draft},
      {R"("pending")", RivuTicketStatus::planned},
      {R"("nonsense")", RivuTicketStatus::planned},
      {R"("needsHuman")", RivuTicketStatus::needsHuman},
  };
  for (const auto& [json, status] : cases) {
    EXPECT_EQ(fromPersistedValue<RivuTicketStatus>(parseJson(json)), status) << json;
  }
}

TEST(RivuTicketTest, MergePolicyPresenceAndSpellings) {
  // A missing key leaves the policy empty, but a key that is present yields a policy even when its
  // value is null or a number. Unclear values resolve to review, so a bad value cannot switch on
  // automatic merging.
  const std::pair<const char*, std::optional<RivuMergePolicy>> cases[] = {
      {R"({})", std::nullopt},
      {R"({"mergePolicy":null})", RivuMergePolicy::review},
      {R"({"mergePolicy":" AUTO_MERGE "})", RivuMergePolicy::automatic},
      {R"({"mergePolicy":"auto"})", RivuMergePolicy::automatic},
      {R"({"mergePolicy":"automerge"})", RivuMergePolicy::automatic},
      {R"({"mergePolicy":"manual"})", RivuMergePolicy::review},
      {R"({"mergePolicy":7})", RivuMergePolicy::review},
  };
  for (const auto& [json, policy] : cases) {
    EXPECT_EQ(RivuTicket::fromMap(parseJson(json)).mergePolicy, policy) << json;
  }
}

TEST(RivuTicketTest, PlanTokenBudgets) {
  // A budget must be a positive integer, given as a number or as text. Text may have outer spaces
  // or a plus sign but has to be numeric to its end, so "12a" does not give 12. The float 1200.0
  // is refused although it is whole. Zero and negative numbers mean no budget.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1200", 1200},           {"0", std::nullopt},        {"-5", std::nullopt},
      {R"("0")", std::nullopt}, {"1200.0", std::nullopt},   {R"(" 42 ")", 42},
      {R"("+7")", 7},           {R"("12a")", std::nullopt}, {R"("")", std::nullopt},
      {"true", std::nullopt},   {"null", std::nullopt},
  };
  for (const auto& [json, budget] : cases) {
    EXPECT_EQ(planTokenBudgetFrom(parseJson(json)), budget) << json;
  }
}

TEST(RivuTicketTest, RequestImagesAndExcerpts) {
  const RivuTicket t = RivuTicket::fromMap(parseJson(
      R"({"requestImages":[{"id":"img","kind":"image"},{"id":"vid","kind":"video"},"text"],
          "requestExcerpt":"  Please fix  ","requestExcerptAuthor":"  "})"));
  // The video and the bare text are skipped without an error, which leaves one image of the three
  // entries.
  ASSERT_EQ(t.requestImages.size(), 1u);
  EXPECT_EQ(t.requestImages[0].id, "img");
  const Value encoded = t.toMap();
  EXPECT_EQ(encoded["requestExcerpt"], "Please fix");
  // The author was blank, so it counts as absent and its key is omitted, while the excerpt is
  // trimmed and kept.
  EXPECT_FALSE(encoded.contains("requestExcerptAuthor"));
  // An empty image list is encoded like a missing one; a draft writes an empty array instead.
  const Value noImages = RivuTicket::fromMap(parseJson(R"({"requestImages":[]})")).toMap();
  EXPECT_FALSE(noImages.contains("requestImages"));
}

TEST(RivuTicketTest, CanDelete) {
  // Runs over the enum's own value list, so a status added later is tested too. It is expected to
  // be deletable unless it is also added to the busy group here.
  for (RivuTicketStatus status : enumValues<RivuTicketStatus>()) {
    const bool busy = status == RivuTicketStatus::working ||
                      status == RivuTicketStatus::validating ||
                      status == RivuTicketStatus::previewing ||
                      status == RivuTicketStatus::merging || status == RivuTicketStatus::needsHuman;
    // The tickets differ in nothing but their status, so the status alone decides the result.
    EXPECT_EQ(RivuTicket::fromMap(Value::object()).copyWith({.status = status}).canDelete(), !busy)
        << enumDebugText(status);
  }
}

TEST(RivuTicketTest, CopyWithAndDerivedValues) {
  const RivuTicket t = RivuTicket::fromMap(ticketSample());
  EXPECT_EQ(t.resolvedAgentBackend(), "claude");
  const RivuTicket renamed = t.copyWith({.title = "New", .agentBackend = "codex"});
  EXPECT_EQ(renamed.title, "New");
  EXPECT_EQ(renamed.agentBackend, "codex");
  EXPECT_EQ(renamed.description, "D");
  EXPECT_EQ(renamed.planTokenBudget, 1200);
  // The clear flag wins over a value passed in the same call: "codex" is ignored and the backend
  // ends up empty.
  const RivuTicket cleared = t.copyWith({.agentBackend = "codex", .clearAgentBackend = true});
  EXPECT_EQ(cleared.agentBackend, std::nullopt);
  EXPECT_EQ(cleared.resolvedAgentBackend(), std::nullopt);
  const RivuTicket raw =
      RivuTicket::fromMap(parseJson(R"({"workerModel":"luna","workerReasoningEffort":"MAX"})"));
  // Resolving returns a changed copy: "luna" becomes "simple" and "MAX" becomes "high", while the
  // source ticket keeps its raw text.
  const RivuTicket resolved = raw.withResolvedWorkerProfile();
  EXPECT_EQ(resolved.workerModel, "simple");
  EXPECT_EQ(resolved.workerReasoningEffort, "high");
  EXPECT_EQ(raw.workerModel, "luna");
}

TEST(RivuTicketTest, LifecycleOfStatuses) {
  // Several statuses may share a lifecycle, and the names need not agree: a draft counts as
  // planned, and a cancelled ticket counts as completed.
  EXPECT_EQ(ticketLifecycleForStatus(RivuTicketStatus::draft), RivuTicketLifecycle::planned);
  EXPECT_EQ(ticketLifecycleForStatus(RivuTicketStatus::queued), RivuTicketLifecycle::queued);
  EXPECT_EQ(ticketLifecycleForStatus(RivuTicketStatus::merging), RivuTicketLifecycle::active);
  EXPECT_EQ(ticketLifecycleForStatus(RivuTicketStatus::selfReview), RivuTicketLifecycle::review);
  EXPECT_EQ(ticketLifecycleForStatus(RivuTicketStatus::failed), RivuTicketLifecycle::errors);
  EXPECT_EQ(ticketLifecycleForStatus(RivuTicketStatus::cancelled), RivuTicketLifecycle::completed);
}

TEST(RivuAutomaticMergeConsentTest, PlainAndPrefixedKeys) {
  // Both records hold the same data, once under short keys and once under prefixed ones, and must
  // decode alike.
  const auto plain =
      RivuAutomaticMergeConsent::fromMap(parseJson(R"({"status":"accepted","version":"v1"})"));
  const auto prefixed = RivuAutomaticMergeConsent::fromMap(parseJson(
      R"({"automaticMergeConsentStatus":"accepted","automaticMergeConsentVersion":"v1"})"));
  EXPECT_EQ(plain.status, RivuAutomaticMergeConsentStatus::accepted);
  EXPECT_EQ(prefixed.status, plain.status);
  EXPECT_EQ(prefixed.version, plain.version);
  // Case counts for the consent status: "Accepted" is not taken as consent and stays unresolved.
  EXPECT_EQ(RivuAutomaticMergeConsent::fromMap(parseJson(R"({"status":"Accepted"})")).status,
            RivuAutomaticMergeConsentStatus::unresolved);
  // Wrong kinds throw under both spellings; this case uses a prefixed key and the next one a short
  // key.
  EXPECT_THROW(RivuAutomaticMergeConsent::fromMap(
                   parseJson(R"({"automaticMergeConsentDecidedAtIso8601":5})")),
               RecordDecodeError);
  EXPECT_THROW(RivuAutomaticMergeConsent::fromMap(parseJson(R"({"decidedByAccountId":[]})")),
               RecordDecodeError);
}

}  // namespace
}  // namespace trevix
