/*
 * Saves workspace settings through the callable function and checks both the answer and what the
 * account document then holds. The fixture seeds one account document, sends payloads as a given
 * caller, and reads the stored map back past the function. Together the tests fix how input is
 * normalized, which absent keys keep their stored value, which values are refused, and whose
 * document a call can reach. A refusal is checked twice, by its error and by the store still
 * having no settings, so those checks must come before the first valid save of their test.
 */
#include "backend/embedded/server/functions/workspace_settings_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_write.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// Serves as both the seeded account's id and the default caller's uid, which is what makes the
// default caller the owner of the document.
constexpr const char* kAccount = "acct_alice";

class WorkspaceSettingsFunctionsTest : public ::testing::Test {
 protected:
  // The account must exist before a save, which otherwise answers not-found. It starts without
  // workspaceSettings, so a first save begins from nothing, and its email is there to show that a
  // save leaves neighbouring fields alone. The server is already open here, since member
  // initializers run before this body.
  WorkspaceSettingsFunctionsTest() {
    server->documents()->commitTrusted(
        {DocumentWrite{DocumentWrite::Kind::Set,
                       DocumentReference(accountPath()),
                       SetMode::Overwrite,
                       {{"accountId", kAccount}, {"email", "alice@example.com"}},
                       {}}},
        {});
  }

  static std::string accountPath(const std::string& account = kAccount) {
    return contract::accountPath(account);
  }

  // What the application sends when nothing optional is given.
  static Value payload() {
    // The spaces around the model name are deliberate: the stored value is expected to be "gpt-5".
    // The keys agentBackend, projectSort and ticketWorkProfilePatch are left out, not null, so a
    // test that adds none of them exercises the keeping of stored values.
    return Value{{"notificationPreference", "always"},    {"workModel", " gpt-5 "},
                 {"workReasoningEffort", nullptr},        {"workServiceTier", nullptr},
                 {"codexBackendEnabled", true},           {"claudeBackendEnabled", false},
                 {"agentBackendReservePercent", nullptr}, {"managerChatMayUseUsageReserve", true}};
  }

  // Returns the task unrun, so a caller can either take its answer with runTask or hand it to the
  // failure matcher. A uid of nullopt stands for a caller who is not signed in.
  QCoro::Task<Value> send(Value data, std::optional<std::string> uid = kAccount) {
    return server->functions()->call("setAccountWorkspaceSettings", std::move(data),
                                     std::move(uid));
  }

  // Gives JSON null both when the document is missing and when it has no settings, so comparing
  // with nullptr proves that nothing was saved.
  Value storedSettings(const std::string& account = kAccount) {
    const StoredDocument stored = server->documents()->readTrusted(accountPath(account));
    if (!stored.data || !stored.data->contains("workspaceSettings")) return nullptr;
    return toValue(stored.data->at("workspaceSettings"));
  }

  // Must precede the server, which reads this clock for each save's updatedAtIso8601; moving it
  // later changes the next answer.
  ManualClock clock{Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000)};
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
};

TEST_F(WorkspaceSettingsFunctionsTest, TheSettingsAreStoredWholeAndAnswered) {
  Value first = payload();
  // Backend names are trimmed and lower-cased, so " Claude" is stored as "claude". The patch below
  // gets the same treatment for its backend and its tier, while its model is only trimmed in this
  // example.
  first["agentBackend"] = " Claude";
  first["projectSort"] = "lastMessaged";
  // Two reserves packed in one number: 1'000'000 + 15 * 1'000 + 30 carries 15 and 30. It is stored
  // as sent, not unpacked.
  first["agentBackendReservePercent"] = 1'015'030;
  first["ticketWorkProfilePatch"] =
      Value{{"backend", " Claude "},
            {"tier", "NORMAL"},
            {"assignment", Value{{"model", " opus "}, {"reasoning", "high"}}}};
  const Value answer = runTask(send(first));
  // Two entries differ in shape from the input: skipReviews appears as false though no payload may
  // name it, and the patch has become a map from backend to tier to assignment.
  const Value expected{
      {"notificationPreference", "always"},
      {"skipReviews", false},
      {"workModel", "gpt-5"},
      {"workReasoningEffort", nullptr},
      {"workServiceTier", nullptr},
      {"agentBackend", "claude"},
      {"codexBackendEnabled", true},
      {"claudeBackendEnabled", false},
      {"agentBackendReservePercent", 1'015'030},
      {"managerChatMayUseUsageReserve", true},
      {"projectSort", "lastMessaged"},
      {"ticketWorkProfile", {{"claude", {{"normal", {{"model", "opus"}, {"reasoning", "high"}}}}}}},
      {"updatedAtIso8601", clock.now().toIso8601()}};
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(answer.dump(), expected.dump());  // in the record's key order
  // The store keeps a map's keys in its own order.
  EXPECT_EQ(nlohmann::json::parse(storedSettings().dump()), nlohmann::json::parse(expected.dump()));
  // The rest of the account document stays as it was.
  EXPECT_EQ(server->documents()->readTrusted(accountPath()).data->at("email"),
            BackendValue("alice@example.com"));
}

TEST_F(WorkspaceSettingsFunctionsTest, WhatASaveDoesNotNameKeepsItsStoredValue) {
  // Fills the three optional keys, so that the second save, which omits them, has stored values to
  // keep.
  Value first = payload();
  first["agentBackend"] = "claude";
  first["projectSort"] = "lastMessaged";
  first["ticketWorkProfilePatch"] = Value{{"backend", "codex"},
                                          {"tier", "simple"},
                                          {"assignment", {{"model", "m"}, {"reasoning", "low"}}}};
  runTask(send(first));
  // Skipping reviews is the organization's policy, written elsewhere: a save keeps it.
  server->documents()->commitTrusted(
      {DocumentWrite{DocumentWrite::Kind::Update,
                     DocumentReference(accountPath()),
                     SetMode::Overwrite,
                     {},
                     {{FieldPath::fromDotted("workspaceSettings.skipReviews"), true}}}},
      {});

  // Without this step both saves would carry the same time, and the check on updatedAtIso8601
  // could not tell a fresh stamp from a kept one.
  clock.advance(std::chrono::minutes(1));
  Value second = payload();
  // A blank string is a named value, not an omitted one: it trims to nothing and replaces the
  // stored "gpt-5" with null.
  second["workModel"] = "   ";
  const Value answer = runTask(send(second));
  EXPECT_EQ(answer.at("skipReviews"), true);
  EXPECT_EQ(answer.at("workModel"), nullptr);
  EXPECT_EQ(answer.at("agentBackend"), "claude");
  EXPECT_EQ(answer.at("projectSort"), "lastMessaged");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(answer.at("ticketWorkProfile"),
            (Value{{"codex", {{"simple", {{"model", "m"}, {"reasoning", "low"}}}}}}));
  EXPECT_EQ(answer.at("updatedAtIso8601"), clock.now().toIso8601());

  // A patch without an assignment removes the tier, and the backend with its last tier.
  Value third = payload();
  // The upper-case backend still finds the stored "codex" entry. Its only tier, "simple", goes, so
  // the profile ends as an empty map and not as null.
  third["ticketWorkProfilePatch"] =
      Value{{"backend", "CODEX"}, {"tier", "simple"}, {"assignment", nullptr}};
  EXPECT_EQ(runTask(send(third)).at("ticketWorkProfile"), Value::object());
  EXPECT_EQ(storedSettings().at("ticketWorkProfile"), Value::object());
}

TEST_F(WorkspaceSettingsFunctionsTest, MalformedSettingsAreRefusedAndNothingIsWritten) {
  // Builds a payload that is valid except for one key, so a refusal can only be due to that key. A
  // discarded value erases the key; any other value, null included, is set.
  const auto with = [](const char* key, Value value) {
    Value data = payload();
    if (value.is_discarded()) {
      data.erase(key);
    } else {
      data[key] = std::move(value);
    }
    return data;
  };
  // Null cannot mark an absent key, because null is itself a legal value for settings such as
  // workModel; the discarded kind is not a value a payload would hold.
  const Value missing = Value(Value::value_t::discarded);
  const Value assignment{{"model", "m"}, {"reasoning", "high"}};
  // Normalizing has limits that these rows pin down: "Always" and "LastMessaged" are refused for
  // their capitals, though backend names may vary in case. For packed reserves each half must stay
  // within 0 to 100, so 1'101'000 fails with 101 in the upper half and 1'000'101 with 101 in the
  // lower.
  const struct {
    Value data;
    const char* message;
  } cases[] = {
      {Value::array(), "The settings must be a map."},
      {with("skipReviews", true), "Unknown setting \"skipReviews\"."},
      {with("notificationPreference", "Always"),
       "The setting \"notificationPreference\" is invalid."},
      {with("notificationPreference", missing),
       "The setting \"notificationPreference\" is invalid."},
      {with("codexBackendEnabled", "yes"), "The setting \"codexBackendEnabled\" is invalid."},
      {with("claudeBackendEnabled", missing), "The setting \"claudeBackendEnabled\" is invalid."},
      {with("managerChatMayUseUsageReserve", "true"),
       "The setting \"managerChatMayUseUsageReserve\" is invalid."},
      {with("workModel", 5), "The setting \"workModel\" is invalid."},
      {with("workServiceTier", std::string(201, 't')),
       "The setting \"workServiceTier\" is invalid."},
      {with("agentBackend", "gemini"), "The setting \"agentBackend\" is invalid."},
      {with("projectSort", "LastMessaged"), "The setting \"projectSort\" is invalid."},
      {with("agentBackendReservePercent", 101),
       "The setting \"agentBackendReservePercent\" is invalid."},
      {with("agentBackendReservePercent", -1),
       "The setting \"agentBackendReservePercent\" is invalid."},
      {with("agentBackendReservePercent", 1'101'000),
       "The setting \"agentBackendReservePercent\" is invalid."},
      {with("agentBackendReservePercent", 1'000'101),
       "The setting \"agentBackendReservePercent\" is invalid."},
      {with("agentBackendReservePercent", 20.5),
       "The setting \"agentBackendReservePercent\" is invalid."},
      {with("ticketWorkProfilePatch", "claude"),
       "The setting \"ticketWorkProfilePatch\" is invalid."},
      {with("ticketWorkProfilePatch", Value{{"backend", "claude"}, {"assignment", assignment}}),
       "The setting \"ticketWorkProfilePatch\" is invalid."},
      {with("ticketWorkProfilePatch",
            Value{{"backend", " "}, {"tier", "normal"}, {"assignment", assignment}}),
       "The setting \"ticketWorkProfilePatch\" is invalid."},
      {with("ticketWorkProfilePatch",
            Value{{"backend", "claude"},
                  {"tier", "normal"},
                  {"assignment", {{"model", " "}, {"reasoning", "high"}}}}),
       "The setting \"ticketWorkProfilePatch\" is invalid."},
      {with("ticketWorkProfilePatch",
            Value{{"backend", "claude"}, {"tier", "normal"}, {"assignment", assignment}, {"x", 1}}),
       "The setting \"ticketWorkProfilePatch\" is invalid."},
  };
  // The message is compared as well as the code, since every row fails with the same code and only
  // the message shows which setting was blamed.
  for (const auto& c : cases) {
    EXPECT_THAT(send(c.data), FailsWithCode<CallableError>("invalid-argument", c.message))
        << c.data.dump();
  }
  // Valid only at this point: the accepted reserves below do write settings.
  EXPECT_EQ(storedSettings(), nullptr);

  // The bounds themselves pass: one reserve for both backends, or two packed.
  for (const std::int64_t reserve : {0, 100, 1'000'000, 1'100'100, 1'015'030}) {
    EXPECT_EQ(
        runTask(send(with("agentBackendReservePercent", reserve))).at("agentBackendReservePercent"),
        reserve);
  }
}

TEST_F(WorkspaceSettingsFunctionsTest, OnlyASignedInCallerWritesAndOnlyItsOwnAccount) {
  // Checked with a valid payload, so the missing caller is the only reason left to refuse.
  EXPECT_THAT(send(payload(), std::nullopt), FailsWithCode<CallableError>("unauthenticated"));
  EXPECT_THAT(send(payload(), "acct_nobody"),
              FailsWithCode<CallableError>("not-found", "The account does not exist."));
  // The refused save must not have created the account document as a side effect.
  EXPECT_FALSE(server->documents()->readTrusted(accountPath("acct_nobody")).data);
  EXPECT_EQ(storedSettings(), nullptr);
}

}  // namespace
}  // namespace trevix
