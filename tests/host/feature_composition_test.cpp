// The board's gate before it sends work, as the composition makes it: a device that can link a
// folder makes sure the project has one; a device that can link none leaves that to the host
// that takes the work, rather than refusing every ticket action in silence.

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

TEST(FeatureCompositionTest, TheBoardsSourceGateAsksForAFolderOnlyWhereOneCanBeLinked) {
  const struct {
    const char* name;
    bool configures;
    bool linked;
    bool expected;
    std::vector<bool> checks;  // the chooseFolder flag of each check
  } cases[] = {
      {"linked here", true, true, true, {false}},
      {"not linked, none chosen", true, false, false, {false}},
      {"nothing to link with", false, false, true, {}},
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
    const auto gate = FeatureComposition::sourceWorkGate(inputs);
    ASSERT_TRUE(gate);
    EXPECT_EQ(test::runTask(gate()), c.expected);
    EXPECT_EQ(checks, c.checks);
  }
  // Without the projects pane there is nothing to check.
  EXPECT_FALSE(FeatureComposition::sourceWorkGate(PaneInputs{}));
}

}  // namespace
}  // namespace trevix
