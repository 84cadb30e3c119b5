// The board's gate before it sends work and the chat's check before it retries a message that
// failed for want of a folder, as the composition makes them: a device that can link a folder
// makes sure the project has one (the retry lets the user choose it); a device that can link none
// leaves that to the host that takes the work, rather than refusing in silence.

#include "feature_composition.h"

#include "base/async/listenable.h"
#include "shell/adapters/execution_adapters.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

class FixedExecution final : public ProjectExecutionAccess {
 public:
  explicit FixedExecution(bool configures) : m_configures(configures) {}
  Listenable& changes() const override { return m_changes; }
  bool runsLocally() const override { return m_configures; }
  std::optional<std::string> connectedHostId() const override { return std::nullopt; }
  bool canConfigureFolders() const override { return m_configures; }

 private:
  bool m_configures;
  mutable Listenable m_changes;
};

TEST(FeatureCompositionTest, TheSourceChecksAskForAFolderOnlyWhereOneCanBeLinked) {
  const struct {
    const char* name;
    bool retry;  // the chat's check before a retry, else the board's gate
    bool configures;
    bool linked;
    bool expected;
    std::vector<bool> checks;  // the chooseFolder flag of each check
  } cases[] = {
      {"board: linked here", false, true, true, true, {false}},
      {"board: not linked, none chosen", false, true, false, false, {false}},
      {"board: nothing to link with", false, false, false, true, {}},
      {"retry: a folder chosen", true, true, true, true, {true}},
      {"retry: the choice dismissed", true, true, false, false, {true}},
      {"retry: nothing to link with is sent again", true, false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> checks;
    PaneInputs inputs;
    inputs.projectExecution = std::make_shared<FixedExecution>(c.configures);
    inputs.ensureProjectSource = [&checks, &c](bool chooseFolder) -> QCoro::Task<bool> {
      checks.push_back(chooseFolder);
      co_return c.linked;
    };
    const auto gate = FeatureComposition::sourceWorkGate(inputs, c.retry);
    ASSERT_TRUE(gate);
    EXPECT_EQ(test::runTask(gate()), c.expected);
    EXPECT_EQ(checks, c.checks);
  }
  // Without the projects pane there is nothing to check.
  EXPECT_FALSE(FeatureComposition::sourceWorkGate(PaneInputs{}));
}

}  // namespace
}  // namespace trevix
