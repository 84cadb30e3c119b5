/*
 * Checks how an inspection request goes from a registered extension name through a hook to the
 * service attached at that moment, and on to a command handler or the description. A binding
 * attaches its service for as long as it lives, so tests choose who answers by creating and
 * destroying bindings. The first tests use a small table with made-up commands; the last two use
 * the account's table with recording fakes and added chat and preview commands.
 */
#include "shell/inspection/account_inspection.h"

#include "agents/availability/agent_inspection.h"
#include "agents/support/recording_agent_availability_provider.h"
#include "agents/support/recording_sheet_presenter.h"
#include "base/error.h"
#include "shell/inspection/app_inspection_service.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/inspection/inspection_hook.h"
#include "shell/inspection/preview_inspection_adapter.h"
#include "support/error_matchers.h"
#include "support/launch_test_graphs.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using ::testing::HasSubstr;
using ::testing::Not;

class InspectionDispatchTest : public ::testing::Test {
 protected:
  // A table whose "quiet" command answers nothing and whose "broken" one fails.
  std::shared_ptr<AppInspectionService> service(std::string tag) {
    // A list of pairs, not a map, so it can hold the same name twice and the order of entries has
    // a meaning.
    std::vector<std::pair<std::string, InspectionCommand>> commands;
    commands.emplace_back("echo",
                          [this, tag](InspectionParameters p) -> QCoro::Task<std::optional<Value>> {
                            calls.push_back(tag + " echo");
                            co_return Value{{"echo", p["text"]}, {"from", tag}};
                          });
    commands.emplace_back("quiet",
                          [this, tag](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
                            calls.push_back(tag + " quiet");
                            // An empty optional means the command ran but has no reply of its own,
                            // and the service then answers with its description.
                            co_return std::nullopt;
                          });
    commands.emplace_back("broken", [](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
      // The error carries a second one as its cause, so the test can check that both reach the
      // reply's context.
      throw Error("invalid-state", "The conversation is not ready.",
                  std::make_exception_ptr(Error("unavailable", "The backend is away.")));
      // Never reached, but a co_return makes this lambda a coroutine. The error therefore arrives
      // when the task is awaited, not at the moment the handler is called.
      co_return std::nullopt;
    });
    // A later entry of the same name replaces the earlier one.
    commands.emplace_back("echo",
                          [tag](InspectionParameters p) -> QCoro::Task<std::optional<Value>> {
                            // The extra field tells the two echo handlers apart in the reply,
                            // which shows that this later one ran.
                            co_return Value{{"echo", p["text"]}, {"from", tag}, {"replaced", true}};
                          });
    return std::make_shared<AppInspectionService>(
        std::move(commands), [this, tag](InspectionParameters) -> QCoro::Task<Value> {
          calls.push_back(tag + " describe");
          co_return Value{{"described", tag}};
        });
  }

  Value call(InspectionParameters parameters) {
    // Goes through the extension registry under the hook's name, as an outside request would, so
    // registration and the choice of service are tested together with the command.
    return runTask(extensions->call(InspectionHook::kName, std::move(parameters)));
  }

  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  // Must be declared after extensions, because members are initialised in order and the hook is
  // built from it.
  std::shared_ptr<InspectionHook> hook = std::make_shared<InspectionHook>(extensions);
  std::vector<std::string> calls;
};

TEST_F(InspectionDispatchTest, ServiceAnswersByCommand) {
  const auto shell = service("alice");
  // Blanks around the command are trimmed, tabs included, so "  describe \t" works like
  // "describe". Leaving out the command means the same.
  const struct {
    const char* name;
    InspectionParameters parameters;
    Value expected;
  } cases[] = {
      {"no command describes", {}, Value{{"described", "alice"}}},
      {"describe with blanks around it",
       {{"command", "  describe \t"}},
       Value{{"described", "alice"}}},
      {"a command with blanks around it",
       {{"command", " echo "}, {"text", "hi"}},
       Value{{"echo", "hi"}, {"from", "alice"}, {"replaced", true}}},
      {"a handler without a reply falls back to describe",
       {{"command", "quiet"}},
       Value{{"described", "alice"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the service directly, so nothing here depends on the hook or on a binding.
    EXPECT_EQ(runTask(shell->handle(c.parameters)), c.expected);
  }
}

TEST_F(InspectionDispatchTest, FailuresBecomeRepliesWithOurContextOnly) {
  const auto shell = service("alice");
  // An unknown command does not throw out of handle but becomes a reply with an error text, and
  // that text holds the trimmed name.
  const Value unknown = runTask(shell->handle({{"command", " launchRockets "}}));
  EXPECT_EQ(unknown["error"], "Unknown workspace settings command: launchRockets");
  EXPECT_TRUE(unknown["stackTrace"].is_string());
  // Nothing answered, so neither did describe.
  EXPECT_TRUE(calls.empty());

  const Value broken = runTask(shell->handle({{"command", "broken"}}));
  // The error field has only the outer message; the error code and the cause go into the context.
  EXPECT_EQ(broken["error"], "The conversation is not ready.");
  const std::string context = broken["stackTrace"].get<std::string>();
  EXPECT_THAT(context, HasSubstr("invalid-state"));
  EXPECT_THAT(context, HasSubstr("The backend is away."));
  // The context is made of readable error details and must not contain raw memory addresses.
  EXPECT_THAT(context, Not(HasSubstr("0x")));
}

TEST_F(InspectionDispatchTest, TheHookAnswersForTheCurrentShellOnly) {
  // Before any account view was shown the hook is not registered at all.
  EXPECT_THAT([&] { call({}); }, test::ThrowsCode("not-found"));

  const auto alice = service("alice");
  // Held by pointer so the test can end each binding at a chosen moment, here while the other one
  // is still alive.
  auto aliceBinding = std::make_unique<InspectionBinding>(hook, alice);
  EXPECT_TRUE(hook->isRegistered());
  EXPECT_EQ(call({{"command", "echo"}, {"text", "1"}})["from"], "alice");

  // Another account's view attaches; the older one going away cannot withdraw it.
  const auto bob = service("bob");
  auto bobBinding = std::make_unique<InspectionBinding>(hook, bob);
  // Only the binding whose service is current may detach it. If any binding could, bob would stop
  // answering here.
  aliceBinding.reset();
  EXPECT_EQ(call({{"command", "echo"}})["from"], "bob");

  // Signed out: nobody answers.
  bobBinding.reset();
  // The hook stays registered after the last binding is gone, so the caller gets a normal reply
  // with an error text and not a not-found failure.
  EXPECT_EQ(call({{"command", "echo"}}), (Value{{"error", "No host workspace shell is alive."}}));

  // Signing in again re-attaches without registering a second time (which would throw).
  InspectionBinding again(hook, service("carol"));
  EXPECT_EQ(call({})["described"], "carol");

  // A rebuild with a new service replaces the current one.
  again.rebuild(service("dave"));
  EXPECT_EQ(call({})["described"], "dave");
}

TEST_F(InspectionDispatchTest, AHookRegisteredElsewhereCountsAsRegistered) {
  // Takes the name before the hook does. Attaching must then accept the existing registration,
  // since registering the same name again would throw.
  extensions->registerExtension(InspectionHook::kName,
                                [](std::string, InspectionParameters) -> QCoro::Task<Value> {
                                  co_return Value{{"other", true}};
                                });
  EXPECT_NO_THROW(hook->attach(service("alice")));
  EXPECT_TRUE(hook->isRegistered());
}

TEST_F(InspectionDispatchTest, TheAccountTableAnswersAgentCommandsAndPopSheet) {
  auto availability = std::make_shared<test::RecordingAgentAvailabilityProvider>();
  auto sheets = std::make_shared<test::RecordingSheetPresenter>();
  std::vector<std::string> enabled;
  const auto agents = AgentInspection::create(
      availability,
      [&enabled](std::string backend, bool on) -> QCoro::Task<void> {
        enabled.push_back(backend + (on ? " on" : " off"));
        co_return;
      },
      sheets);
  int pops = 0;
  // The second argument is the action for popSheet; here it only counts, so the test can see that
  // the command really ran it.
  const auto account = makeAccountInspectionService(agents, [&pops] { ++pops; });
  InspectionBinding binding(hook, account);

  // Nothing to pop: still "popped".
  EXPECT_EQ(call({{"command", "popSheet"}}), (Value{{"status", "popped"}}));
  // The reply is the same whether or not a sheet was open, so only this count proves that the
  // action was called.
  EXPECT_EQ(pops, 1);

  // setBackendEnabled answers nothing, so the agent description answers.
  const Value described = call({{"command", "setBackendEnabled"}, {"backend", "claude"}});
  EXPECT_EQ(enabled, (std::vector<std::string>{"claude off"}));
  EXPECT_EQ(described, agents->describe());
  // A request without a command gives the same description, so the fallback and the default answer
  // agree.
  EXPECT_EQ(call({}), agents->describe());
}

TEST_F(InspectionDispatchTest, ChatAndPreviewCommandsJoinTheAccountTable) {
  test::LaunchTestGraphs graphs;
  const std::shared_ptr<AppAccountBindings> bindings = graphs.buildGraph("alice");
  const auto agents =
      AgentInspection::create(std::make_shared<test::RecordingAgentAvailabilityProvider>(),
                              [](std::string, bool) -> QCoro::Task<void> { co_return; },
                              std::make_shared<test::RecordingSheetPresenter>());
  // Each source is a function that returns commands for the account table. The chat source
  // receives the account's bindings, the preview source an access object.
  const AccountInspectionSources sources{
      .chat =
          [&bindings](const std::shared_ptr<AppAccountBindings>& account) {
            // Confirms that the source gets the very bindings passed to accountInspectionCommands,
            // and not another account's.
            EXPECT_EQ(account, bindings);
            InspectionCommands commands;
            commands.emplace_back(
                "sendManagerMessage",
                [](InspectionParameters p) -> QCoro::Task<std::optional<Value>> {
                  co_return Value{{"sent", p["text"]}};
                });
            commands.emplace_back("lastMessages",
                                  [](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
                                    co_return std::nullopt;
                                  });
            return commands;
          },
      .preview =
          [](std::shared_ptr<PreviewInspectionAccess> access) {
            InspectionCommands commands;
            commands.emplace_back(
                "previewHint",
                [access](InspectionParameters) -> QCoro::Task<std::optional<Value>> {
                  // The access object is kept, and the question is asked on every call, so the
                  // answer can change without building the table again.
                  co_return Value{{"canOpen", access->hasSetupProject()}};
                });
            return commands;
          },
  };
  InspectionBinding binding(
      hook, makeAccountInspectionService(agents, {}, accountInspectionCommands(sources, bindings)));

  EXPECT_EQ(call({{"command", "sendManagerMessage"}, {"text", "hello"}}),
            (Value{{"sent", "hello"}}));
  // A chat command that answers nothing falls back to the description.
  EXPECT_EQ(call({{"command", "lastMessages"}}), agents->describe());

  // The preview's open operations exist only while project setup has a project.
  EXPECT_EQ(call({{"command", "previewHint"}}), (Value{{"canOpen", false}}));
  // Changes the project setup behind the existing table; the next request sees it, so false turns
  // into true with the same binding.
  graphs.latest("alice").setup->selectedProject = RivuProject{.id = "p1", .name = "One"};
  EXPECT_EQ(call({{"command", "previewHint"}}), (Value{{"canOpen", true}}));
  EXPECT_EQ(call({{"command", "popSheet"}}), (Value{{"status", "popped"}}));
}

}  // namespace
}  // namespace trevix
