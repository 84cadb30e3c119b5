/*
 * Checks the helpers that read meaning from the tool's error texts and find its executable. They
 * are called directly with strings and lookup functions, so no process, real environment or
 * installed copy has a part in the results.
 */
#include "agents/runtimes/codex/codex_process_utilities.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace trevix {
namespace {

TEST(CodexProcessUtilitiesTest, ReadsTheTurnThatAnInterruptRefusalNames) {
  struct Case {
    const char* error;
    std::optional<std::string> found;
  };
  // The id may stand in backticks, single or double quotes, and the words around it in any case.
  // An unquoted None, even with a brace stuck to it, means that no turn is active.
  const Case cases[] = {
      {"Codex app-server: {\"message\":\"expected active turn id `turn-1` but found `turn-9`\"}",
       "turn-9"},
      {"EXPECTED ACTIVE TURN ID 'a' BUT FOUND \"b\"", "b"},
      {"expected active turn id turn-1 but found None", std::nullopt},
      {"expected active turn id x but found NONE}", std::nullopt},
      {"no active turn", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodexProcessUtilities::activeTurnIdFromMismatch(c.error), c.found) << c.error;
  }
}

TEST(CodexProcessUtilitiesTest, ClassifiesMissingAndArchivedThreads) {
  EXPECT_TRUE(CodexProcessUtilities::isMissingThreadError("Codex app-server: Thread Not Found"));
  EXPECT_TRUE(CodexProcessUtilities::isMissingThreadError("no rollout found for thread id x"));
  EXPECT_FALSE(CodexProcessUtilities::isMissingThreadError("thread is busy"));
  EXPECT_TRUE(CodexProcessUtilities::isArchivedThreadError("thread t-1 is archived"));
  EXPECT_TRUE(CodexProcessUtilities::isArchivedThreadError("Thread archived"));
  // The word alone is not enough: inside a longer hyphenated name it does not count.
  EXPECT_FALSE(CodexProcessUtilities::isArchivedThreadError("archived-thread-list"));
}

TEST(CodexProcessUtilitiesTest, ResolvesTheOverrideThenInstalledCopiesThenThePath) {
  std::map<std::string, std::string> variables;
  std::set<std::string> files;
  // Both functions refer to the containers, so each change below takes effect at the next call.
  // The steps climb from the weakest source to the strongest.
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto exists = [&](const std::string& path) { return files.contains(path); };
  // With nothing found the bare name is returned.
  EXPECT_EQ(CodexProcessUtilities::resolveCodexExecutable(lookup, exists), "codex");
  // The spaces must be trimmed, or the path built from it would not match the file below.
  variables["HOME"] = " /home/u ";
  files.insert("/home/u/.local/bin/codex");
  EXPECT_EQ(CodexProcessUtilities::resolveCodexExecutable(lookup, exists),
            "/home/u/.local/bin/codex");
  files.insert("/Applications/Codex.app/Contents/Resources/codex");
  EXPECT_EQ(CodexProcessUtilities::resolveCodexExecutable(lookup, exists),
            "/Applications/Codex.app/Contents/Resources/codex");
  // The override is trimmed and returned although files does not list it, so it is not checked for
  // existence.
  variables["TREVIX_RIVU_CODEX_EXECUTABLE"] = "  /opt/codex  ";
  EXPECT_EQ(CodexProcessUtilities::resolveCodexExecutable(lookup, exists), "/opt/codex");
  // A blank override counts as unset, and the search goes on.
  variables["TREVIX_RIVU_CODEX_EXECUTABLE"] = "   ";
  EXPECT_EQ(CodexProcessUtilities::resolveCodexExecutable(lookup, exists),
            "/Applications/Codex.app/Contents/Resources/codex");
}

}  // namespace
}  // namespace trevix
