#include "agents/runs/foundation_run_text.h"

#include "agents/runs/foundation_run_context.h"
#include "agents/runs/foundation_run_failure.h"
#include "base/crypto.h"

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
  context.run.id = "run-1";
  return context;
}

TEST(FoundationRunTextTest, BranchNamesAreSlugsOfCodeAndTitleWithTheRunsDigest) {
  struct BranchCase {
    const char* code;
    std::string title;
    std::string head;  // the name before "-" and the digest
  };
  const std::vector<BranchCase> cases = {
      {"WEB-12", "Fix: Login (iOS)!", "web-12-fix-login-ios"},
      {"", "Fix it", "ticket-7-fix-it"},
      {" -- ", "?!", "ticket-7-work"},
      {"A_B--c", "Ünïcode café", "a-b--c-n-code-caf"},
      {"WEB-12", std::string(80, 'x'), "web-12-" + std::string(48, 'x')},
      {"WEB-12", std::string(47, 'x') + " tail", "web-12-" + std::string(47, 'x') + "-"},
  };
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
  EXPECT_EQ(FoundationRunFailure::bounded(x3499 + "   yyy"), x3499);
  EXPECT_EQ(FoundationRunFailure::bounded("  " + x3499 + "y\n"), x3499 + "y");
  // A character outside the basic plane is two units and is never split.
  EXPECT_EQ(FoundationRunFailure::bounded(x3499 + "\U0001F600"), x3499);
}

}  // namespace foundation_run_text_test
}  // namespace trevix
