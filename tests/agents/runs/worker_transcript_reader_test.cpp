// The worker passes of older Claude runs, read back from JSON-lines transcripts written under a
// temporary home folder.

#include "agents/runs/worker_transcript_reader.h"

#include "models/rivu_run_handoff.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace trevix {
namespace worker_transcript_reader_test {

using test::FailsWithCode;
using test::runTask;
using ::testing::ElementsAre;
using Reader = WorkerTranscriptReader;

// Letters, digits and hyphens only, 36 characters, so it passes `isSafeSessionId`.
constexpr const char* kSession = "0f8e2a4c-1b2d-4e5f-9a7b-3c4d5e6f7a8b";

// A prompt whose content is a bare string. The other form, an array of text blocks, is written out
// by hand in the test of the passes.
std::string userPrompt(const std::string& prompt) {
  return toJson(Value{{"type", "user"}, {"message", Value{{"content", prompt}}}});
}

// A user line that is no prompt: one tool result and one blank text block. It must not start a new
// pass.
std::string toolResults() {
  return toJson(Value{
      {"type", "user"},
      {"message", Value{{"content", Value::array({Value{{"type", "tool_result"}, {"content", "ok"}},
                                                  Value{{"type", "text"}, {"text", "   "}}})}}}});
}

// An assistant line with blocks given as (type, text) pairs.
std::string assistant(const std::vector<std::pair<std::string, std::string>>& blocks) {
  Value content = Value::array();
  for (const auto& [type, body] : blocks) {
    // Only "thinking" blocks keep their body under their own name. Any other type gets a "text"
    // key, so a "tool_use" pair carries text that the reader has to ignore because of its type.
    content.push_back(Value{{"type", type}, {type == "thinking" ? "thinking" : "text", body}});
  }
  return toJson(Value{{"type", "assistant"}, {"message", Value{{"content", content}}}});
}

// The last line ends in a newline as well, so a test can append raw bytes as a line of their own.
std::string lines(const std::vector<std::string>& each) {
  std::string joined;
  for (const std::string& line : each) joined += line + "\n";
  return joined;
}

class WorkerTranscriptReaderTest : public ::testing::Test {
 protected:
  // The home folder is only named here; a test that writes no transcript reads from a home without
  // a projects folder.
  void SetUp() override { environment.set("HOME", home().string()); }

  std::filesystem::path home() const { return temp / "home"; }
  std::filesystem::path projects() const { return home() / ".claude" / "projects"; }

  void writeTranscript(const std::string& project, const std::string& content,
                       const std::string& session = kSession) {
    test::writeFile(projects() / project / (session + ".jsonl"), content);
  }

  std::vector<std::string> read(const std::string& backend = "claude",
                                const std::string& session = kSession) {
    // Runs the task to its end on the test's behalf, so a failure would surface here as an
    // exception; the test of unreadable bytes passes the task to its matcher instead.
    return runTask(Reader::readLegacySessions(backend, session));
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
};

// Valid JSON is not enough: arrays, numbers and strings are refused along with broken text.
// Surrounding blanks are allowed, and the trailing "\r" stands for a line ended the Windows way.
TEST(WorkerTranscriptLinesTest, OnlyJsonObjectsDecode) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},         {" \t", false},   {"{}", true},        {R"({"type":"user"})", true},
      {"[1, 2]", false},   {"42", false},    {"\"text\"", false}, {"{\"type\":", false},
      {"not json", false}, {" {} \r", true},
  };
  for (const auto& [line, decodes] : cases) {
    EXPECT_EQ(Reader::decodeLine(line).has_value(), decodes) << line;
  }
  EXPECT_TRUE(Reader::isUserPrompt(Value{{"type", "text"}, {"text", "Fix it"}}));
  EXPECT_FALSE(Reader::isUserPrompt(Value{{"type", "text"}, {"text", " \n"}}));
  // The type decides, not the presence of text: the same words in a tool result are no prompt. A
  // bare string is not a block either, although it may be the whole content of a message.
  EXPECT_FALSE(Reader::isUserPrompt(Value{{"type", "tool_result"}, {"text", "Fix it"}}));
  EXPECT_FALSE(Reader::isUserPrompt(Value("Fix it")));
}

// The id becomes part of a file name, so separators and dots are refused outright instead of being
// resolved. The two long ids mark the limit: 100 characters pass and 101 do not.
TEST(WorkerTranscriptLinesTest, ASessionIdIsOnePlainSegment) {
  for (const std::string& safe :
       {std::string(kSession), std::string("A1-b2"), std::string(100, 'a')}) {
    EXPECT_TRUE(Reader::isSafeSessionId(safe)) << safe;
  }
  for (const std::string& unsafe :
       {std::string(), std::string("../secret"), std::string("a/b"), std::string(".."),
        std::string("a.b"), std::string("a b"), std::string("a_b"), std::string(101, 'a')}) {
    EXPECT_FALSE(Reader::isSafeSessionId(unsafe)) << unsafe;
  }
}

// One transcript mixes the cases that shape a pass: a reply before any prompt, a line of another
// type, a broken line, tool results, empty and blank blocks, and prompts in both content forms. Of
// its prompts with text, "Fix the parser" and "And the tests" yield a summary.
TEST_F(WorkerTranscriptReaderTest, EachPromptStartsAPassOfReasoningAndReplies) {
  writeTranscript(
      "-home-u-app",
      lines({
          assistant({{"text", "Before any prompt"}}),
          toJson(Value{{"type", "summary"}, {"summary", "Session"}}),
          userPrompt("Fix the parser"),
          assistant({{"thinking", "Look at parse()"}, {"text", "Reading the code"}}),
          "{broken json",
          toolResults(),
          assistant({{"tool_use", "ignored"}, {"text", "Patched it"}}),
          assistant({{"thinking", ""}, {"text", "Parser fixed."}}),
          "",
          userPrompt("  "),
          toJson(Value{
              {"type", "user"},
              {"message", Value{{"content", Value::array({Value{{"type", "text"},
                                                                {"text", "Now the docs"}}})}}}}),
          assistant({{"text", "Only a final reply"}}),
          userPrompt("And the tests"),
          assistant({{"thinking", "Write a table"}}),
      }));

  // The padding and the capital letter are deliberate: backend and session are trimmed, and the
  // backend's case does not matter.
  const std::vector<std::string> sessions = read(" Claude ", std::string("  ") + kSession);
  ASSERT_EQ(sessions.size(), 2u);
  const RivuRunHandoff::WorkerSummary first = RivuRunHandoff::decodeWorkerSummary(sessions[0]);
  EXPECT_EQ(first.outcome, "Parser fixed.");
  // The last reply, "Parser fixed.", became the outcome and is left out here; earlier replies and
  // reasoning are joined in order by blank lines. "Patched it" comes after the broken line and the
  // tool results, so neither of them ended the pass.
  EXPECT_EQ(first.workTranscript, "Look at parse()\n\nReading the code\n\nPatched it");
  // The docs pass has a final reply but no work: it adds nothing.
  const RivuRunHandoff::WorkerSummary last = RivuRunHandoff::decodeWorkerSummary(sessions[1]);
  // This pass has reasoning but no reply, so the default outcome fills in.
  EXPECT_EQ(last.outcome, Reader::kDefaultOutcome);
  EXPECT_EQ(last.workTranscript, "Write a table");
  EXPECT_EQ(sessions[1],
            RivuRunHandoff::encodeWorkerSummary(Reader::kDefaultOutcome, "Write a table"));
}

// Each pass has both reasoning and a reply, so all 25 would count. The oldest 25 - 20 = 5 are
// dropped, which makes "Work 6" the first one kept, and the order stays oldest first.
TEST_F(WorkerTranscriptReaderTest, OnlyTheLatestTwentyPassesAreKept) {
  std::vector<std::string> each;
  for (int pass = 1; pass <= 25; ++pass) {
    each.push_back(userPrompt("Pass " + std::to_string(pass)));
    each.push_back(assistant({{"thinking", "Work " + std::to_string(pass)}, {"text", "Done"}}));
  }
  writeTranscript("app", lines(each));
  const std::vector<std::string> sessions = read();
  ASSERT_EQ(sessions.size(), Reader::kMaxSessions);
  EXPECT_EQ(RivuRunHandoff::decodeWorkerSummary(sessions.front()).workTranscript, "Work 6");
  EXPECT_EQ(RivuRunHandoff::decodeWorkerSummary(sessions.back()).workTranscript, "Work 25");
}

TEST_F(WorkerTranscriptReaderTest, TheFirstProjectFolderHoldingTheSessionIsRead) {
  const std::string work = lines({userPrompt("Go"), assistant({{"thinking", "from b"}})});
  writeTranscript("b-project", work);
  writeTranscript("c-project", lines({userPrompt("Go"), assistant({{"thinking", "from c"}})}));
  // Earlier in name order, but neither a folder nor a regular file counts.
  test::writeFile(projects() / "a-file", "not a folder");
  std::filesystem::create_directories(projects() / "a-link-holder");
  // The link points to a real transcript, so following it would give "from c" and not merely fail.
  std::filesystem::create_symlink(
      projects() / "c-project" / (std::string(kSession) + ".jsonl"),
      projects() / "a-link-holder" / (std::string(kSession) + ".jsonl"));

  // The expected path is built on the canonical projects folder because the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(
      runTask(Reader::claudeTranscript(kSession)),
      std::filesystem::canonical(projects()) / "b-project" / (std::string(kSession) + ".jsonl"));
  const std::vector<std::string> sessions = read();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(RivuRunHandoff::decodeWorkerSummary(sessions[0]).workTranscript, "from b");
}

// Real transcripts lie where the unsafe ids would lead, so an empty answer shows that the id was
// refused and not that the file was absent.
TEST_F(WorkerTranscriptReaderTest, NothingIsReadForAnotherBackendOrAnUnsafeSession) {
  const std::string work = lines({userPrompt("Go"), assistant({{"thinking", "Secret work"}})});
  writeTranscript("app", work);
  // A transcript one folder up, where "../" would lead.
  test::writeFile(projects() / "secret.jsonl", work);
  // Seen from a project folder, "../secret" names the file above and "../../secret" names this
  // one.
  test::writeFile(home() / ".claude" / "secret.jsonl", work);

  // Each case spoils one argument. "claude-code" shows that the backend must match as a whole, and
  // "Claude " is an accepted spelling, so there the blank session alone is the cause.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"codex", kSession},
      {"claude-code", kSession},
      {"Claude ", "   "},
      {"claude", "../secret"},
      {"claude", "../../secret"},
      {"claude", "app/" + std::string(kSession)},
      {"claude", std::string(kSession) + ".jsonl"},
  };
  for (const auto& [backend, session] : cases) {
    EXPECT_THAT(read(backend, session), ElementsAre()) << backend << " " << session;
  }
  // The lookup refuses the id by itself, without relying on a check made by `readLegacySessions`.
  EXPECT_EQ(runTask(Reader::claudeTranscript("../secret")), std::nullopt);
  // The same files do give a pass for a proper backend and session, which rules out a faulty setup
  // as the reason for the empty answers.
  EXPECT_EQ(read().size(), 1u);
}

TEST_F(WorkerTranscriptReaderTest, AMissingHomeOrFolderReadsNothingAndBadBytesFail) {
  // Nothing has been written yet, so the projects folder does not exist; that is an empty answer,
  // not an error.
  EXPECT_THAT(read(), ElementsAre());
  // These two bytes are a valid UTF-8 "é": text beyond ASCII is read normally.
  writeTranscript("app", lines({userPrompt("Go"), assistant({{"thinking", "caf\xc3\xa9"}})}));
  EXPECT_EQ(read().size(), 1u);

  // The bytes 0xff and 0xfe never occur in UTF-8. Unlike a line of broken JSON, which is skipped,
  // they fail the whole read, even though a good pass comes before them.
  writeTranscript("app", lines({userPrompt("Go"), assistant({{"thinking", "ok"}})}) + "\xff\xfe\n");
  EXPECT_THAT(Reader::readLegacySessions("claude", kSession),
              FailsWithCode("worker_transcript_unreadable"));

  // The unreadable transcript is still in place, so a read that reached it would fail; the empty
  // answers show that a blank or unset HOME stops the search first.
  environment.set("HOME", "  ");
  EXPECT_THAT(read(), ElementsAre());
  environment.unset("HOME");
  EXPECT_THAT(read(), ElementsAre());
}

}  // namespace worker_transcript_reader_test
}  // namespace trevix
