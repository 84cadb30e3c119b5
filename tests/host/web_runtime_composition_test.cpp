// The web runtime adapters the program's composition makes, one per browser surface key, over
// the peers' channels: what Preview's runtime service starts a project's web preview with.

#include "program_composition.h"

#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "preview/adapters/runtime_adapter.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix::test {
namespace web_runtime_composition_test {

class WebRuntimeCompositionTest : public ManualClockTest {
 protected:
  TempDir temp;
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());
  ProgramComposition program{{.clock = &clock,
                              .log = log,
                              .channels = std::make_shared<ChannelHub>(),
                              .browserOriginFolder = temp / "origins"}};
};

TEST_F(WebRuntimeCompositionTest, TheProgramMakesAnAdapterForEachBrowserSurfaceKey) {
  for (const char* key : {"web", "flutterWeb"}) {
    SCOPED_TRACE(key);
    const std::shared_ptr<RuntimeAdapter> adapter = program.webRuntimeAdapter(key, nullptr);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->adapterKey(), key);
    const RuntimeHandle absent{.instanceId = "primary-absent"};
    EXPECT_NO_THROW(runTask(adapter->stop(absent)));
    EXPECT_THAT(adapter->reload(absent),
                FailsWithCode("web_instance_not_running", "The web preview instance is not running."));
  }
}

}  // namespace web_runtime_composition_test
}  // namespace trevix::test
