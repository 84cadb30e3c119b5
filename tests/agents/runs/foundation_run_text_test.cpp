/*
 * Checks the texts made for a run: branch names, failure messages, worker and steering prompts,
 * developer instructions and the project path. Three complete texts are compared with golden
 * files, while the choice between notes is tested by searching the result for parts fetched
 * through FoundationRunText::fixed, so those tests do not repeat the wording. The prompt tests
 * share promptContext, whose untidy values, such as spaces round the code and doubled slashes in
 * the path, make the texts pass through the same tidying as stored data.
 */
#include "agents/runs/foundation_run_text.h"

#include "agents/runs/foundation_run_context.h"
#include "agents/runs/foundation_run_failure.h"
#include "base/crypto.h"
#include "base/error.h"
#include "models/rivu_run_handoff.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_text_test {

FoundationRunContext branchContext(std::string code, std::string title, std::int64_t number) {
  FoundationRunContext context;
  context.ticket.code = std::move(code);
  context.ticket.ticket.title = std::move(title);
  context.ticket.ticket.number = number;
  // The expected suffix below is the digest of exactly this id, so the two have to change
  // together.
  context.run.id = "run-1";
  return context;
}

// A code without usable characters falls back to "ticket-" and the number, a title without them to
// "work". Runs of other characters become one hyphen and hyphens at the ends are dropped: "Ünïcode
// café" loses its accented letters and gives "n-code-caf". Hyphens already present are kept, as in
// "a-b--c".
TEST(FoundationRunTextTest, BranchNamesAreSlugsOfCodeAndTitleWithTheRunsDigest) {
  struct BranchCase {
    const char* code;
    std::string title;
    std::string head;  // the name before "-" and the digest
  };
  // The title's part is cut to 48 characters after its ends were trimmed. In the last row 47 x and
  // " tail" make a slug of 52 characters, and the cut leaves the hyphen that stood for the space,
  // so two hyphens meet before the digest.
  const std::vector<BranchCase> cases = {
      {"WEB-12", "Fix: Login (iOS)!", "web-12-fix-login-ios"},
      {"", "Fix it", "ticket-7-fix-it"},
      {" -- ", "?!", "ticket-7-work"},
      {"A_B--c", "Ünïcode café", "a-b--c-n-code-caf"},
      {"WEB-12", std::string(80, 'x'), "web-12-" + std::string(48, 'x')},
      {"WEB-12", std::string(47, 'x') + " tail", "web-12-" + std::string(47, 'x') + "-"},
  };
  // A SHA-256 digest in hex has 64 characters. The longest rows therefore reach 7 + 48 + 1 + 64 =
  // 120 characters, which must stay within the limit checked in the loop.
  const std::string suffix = "-" + sha256Hex("run-1");
  for (const BranchCase& branchCase : cases) {
    SCOPED_TRACE(branchCase.title);
    const std::string name =
        FoundationRunText::branchName(branchContext(branchCase.code, branchCase.title, 7));
    EXPECT_EQ(name, branchCase.head + suffix);
    EXPECT_LE(name.size(), FoundationRunText::kMaximumBranchNameLength);
  }
}

TEST(FoundationRunTextTest, FailureMessagesAreCutTo3500UnitsAndTrimmed) {
  const std::string x3499(3499, 'x');
  // Trimming is needed on both sides of the cut. Here the first 3500 units end in a space, which
  // is trimmed after the cut. In the next line the two leading spaces go before it; otherwise they
  // would use up two units and cost the text its last two characters.
  EXPECT_EQ(FoundationRunFailure::bounded(x3499 + "   yyy"), x3499);
  EXPECT_EQ(FoundationRunFailure::bounded("  " + x3499 + "y\n"), x3499 + "y");
  // A character outside the basic plane is two units and is never split.
  EXPECT_EQ(FoundationRunFailure::bounded(x3499 + "\U0001F600"), x3499);
}

// A small ticket with a code, a project folder inside the repository and a two-line description.
FoundationRunContext promptContext(bool granted) {
  FoundationRunContext context;
  context.ticket.code = " RIVU-7 ";
  context.ticket.ticket.id = "ticket-7";
  context.ticket.ticket.title = "Add notes";
  context.ticket.ticket.description = "Write a hello note.\nKeep it short.";
  context.project.pathInRepository = "./apps//web/";
  context.run.id = "run-1";
  if (granted) {
    // The grant stands second, behind an unrelated key, so it has to be searched for in the whole
    // list and not just read from the front.
    context.run.requiredHostCapabilities =
        std::vector<std::string>{"other-v1", std::string(FoundationRunText::kConfigurationGrant)};
  }
  return context;
}

std::string workerGolden(const char* name) {
  return test::readFile(std::filesystem::path(TREVIX_RUNS_WORKER_GOLDEN) / name);
}

TEST(FoundationRunTextTest, WorkerTextsMatchTheirGoldenFilesToTheByte) {
  FoundationRunContext resumed = promptContext(true);
  RivuRunCheckpoint checkpoint;
  checkpoint.commitSha = "abc123";
  checkpoint.branch = "trevix/rivu-7-add-notes";
  checkpoint.handoff = std::make_shared<const RivuRunHandoff>(RivuRunHandoff{
      .summary = RivuRunHandoff::encodeWorkerSummary("Wrote the first half.", "Ran the checks."),
      .nextAction = "Finish the second half.",
      .remainingRequirements = std::vector<std::string>{"Add the footer", "Link the note"}});
  // The first checkpoint carries no hand-off, so the recovery text has to come from the second.
  resumed.run.checkpoints = {RivuRunCheckpoint{}, checkpoint};
  EXPECT_EQ(FoundationRunText::workerPrompt(resumed, true),
            workerGolden("worker_prompt_resumed.txt"));
  EXPECT_EQ(FoundationRunText::steeringPrompt(promptContext(false), "Use a blue heading.", true),
            workerGolden("steering_prompt_merge_when_ready.txt"));
  EXPECT_EQ(FoundationRunText::developerInstructions(
                promptContext(true), "  Configured delivery actions available: [].  "),
            workerGolden("developer_instructions_granted.txt"));
}

TEST(FoundationRunTextTest, FilledTextsTakeExactlyTheirValuesAndNeverExpandThem) {
  using Fixed = FoundationRunText::Fixed;
  // The first value is itself "{}". Placeholders are taken from the template in one pass, so "web"
  // goes to the second placeholder and not into the text just inserted.
  EXPECT_EQ(FoundationRunText::filled(Fixed::sourceRootNotApplied, {"{}", "web"}),
            "The project record still reports source root {} after the update to web.");
  EXPECT_EQ(FoundationRunText::filled(Fixed::sourceRootOutside, {}),
            FoundationRunText::fixed(Fixed::sourceRootOutside));
  // Too few or too many values is a fault of the caller, never a half-filled text.
  EXPECT_THROW(FoundationRunText::filled(Fixed::sourceRootNotApplied, {"."}), Error);
  EXPECT_THROW(FoundationRunText::filled(Fixed::sourceRootNotApplied, {".", "a", "b"}), Error);
}

TEST(FoundationRunTextTest, PromptsChooseTheirNotesByTheRunAndTheThread) {
  using Fixed = FoundationRunText::Fixed;
  const auto has = [](const std::string& text, Fixed part) {
    return text.find(FoundationRunText::fixed(part)) != std::string::npos;
  };
  // Without a hand-off there is no recovery block at all.
  FoundationRunContext fresh = promptContext(false);
  // There is a checkpoint, but without a hand-off. It is the hand-off that opens the recovery
  // block, not the mere presence of a checkpoint.
  fresh.run.checkpoints = {RivuRunCheckpoint{}};
  const std::string first = FoundationRunText::workerPrompt(fresh, false);
  EXPECT_EQ(first.find("Recovery checkpoint"), std::string::npos);
  // The same false argument does bring this note in further down, once the run has a hand-off. A
  // first attempt has nothing to carry over into a new thread.
  EXPECT_FALSE(has(first, Fixed::newThreadNote));
  EXPECT_TRUE(has(first, Fixed::noGrant));
  EXPECT_FALSE(has(first, Fixed::configurationGrant));
  // A hand-off without remaining requirements: the block still ends its next action line.
  RivuRunCheckpoint checkpoint;
  checkpoint.handoff = std::make_shared<const RivuRunHandoff>(
      RivuRunHandoff{.summary = "Done so far.", .nextAction = "Go on."});
  fresh.run.checkpoints = {checkpoint};
  const std::string again = FoundationRunText::workerPrompt(fresh, false);
  EXPECT_NE(again.find("\nNext action: Go on.\n\n\n" + FoundationRunText::fixed(Fixed::newThreadNote)),
            std::string::npos);
  EXPECT_EQ(again.find("Remaining accepted requirements"), std::string::npos);
  // A ticket without a code is named by its id.
  FoundationRunContext uncoded = promptContext(false);
  // Blank and not empty: the code is trimmed before it is tested, so spaces alone also fall back
  // to the ticket's id, both in the prompt and in threadName.
  uncoded.ticket.code = "  ";
  EXPECT_TRUE(FoundationRunText::steeringPrompt(uncoded, "Go.", false)
                  .starts_with(FoundationRunText::fixed(Fixed::steeringPromptOpening) +
                               "ticket-7 — Add notes\n"));
  EXPECT_TRUE(has(FoundationRunText::steeringPrompt(uncoded, "Go.", false), Fixed::savedPolicyNote));
  EXPECT_EQ(FoundationRunText::threadName(uncoded), "ticket-7: Add notes");
  EXPECT_EQ(FoundationRunText::validationInstructions(true),
            FoundationRunText::fixed(Fixed::packageProjectValidation) +
                FoundationRunText::fixed(Fixed::toolResolutionValidation));
}

// Spaces at the ends are trimmed, backslashes count as slashes, and empty or "." parts drop out. A
// path that is absolute, starts at the home folder or contains ".." is replaced by "." as a whole
// and not resolved, so "apps/../etc" does not become "etc". A drive letter counts as absolute when
// a slash follows it; "C:code" stays an ordinary name.
TEST(FoundationRunTextTest, ProjectPathsStayInsideTheRepository) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"apps/web/", "apps/web"},  {"./apps//web", "apps/web"}, {" apps\\web ", "apps/web"},
      {"", "."},                  {"./", "."},                 {"apps/../etc", "."},
      {"/etc", "."},              {"~/code", "."},             {"C:/code", "."},
      {"c:\\code", "."},          {"C:code", "C:code"},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    FoundationRunContext context;
    context.project.pathInRepository = stored;
    EXPECT_EQ(FoundationRunText::projectPath(context), expected);
  }
}

}  // namespace foundation_run_text_test
}  // namespace trevix
