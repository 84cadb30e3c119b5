// The preview browser's channel on the main engine: whether the browser is there and where its
// storage lives.

#include "browser/preview_browser_plugin.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/value.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace trevix::test {
namespace preview_browser_plugin_test {

namespace fs = std::filesystem;

// Each test calls the plugin by method name over a hub of its own. HOME is pointed into the
// temporary folder before the plugin is registered, so a storage path resolved from it stays out
// of the real home.
class PreviewBrowserPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.set("HOME", (temp / "home").string());
    PreviewBrowserPlugin::registerOn(*hub);
  }

  TempDir temp;
  ScopedEnvironment environment;
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>();
  // Has to stay declared after hub: members are initialised in declaration order and this one
  // dereferences it. Calls reach the plugin only once SetUp has registered it.
  MethodChannel channel{*hub, "velmora/preview-browser"};
};

TEST_F(PreviewBrowserPluginTest, SaysTheBrowserIsAvailableAndRefusesOtherMethods) {
  EXPECT_EQ(runTask(channel.invokeMethod("available")), Value(true));
  EXPECT_THROW(runTask(channel.invokeMethod("reload")), MethodNotImplemented);
}

TEST_F(PreviewBrowserPluginTest, NamesTheSupportFolderCreatingOnlyItsParent) {
  const fs::path support = temp / "data" / "Trevix Rivu";
  environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", support.string());
  EXPECT_EQ(runTask(channel.invokeMethod("supportDirectory")), Value(support.string()));
  EXPECT_TRUE(fs::is_directory(temp / "data"));
  // The last folder is only named, not made: data did not exist before the call and does now,
  // while Trevix Rivu inside it still does not.
  EXPECT_FALSE(fs::exists(support));
}

TEST_F(PreviewBrowserPluginTest, ReportsUnavailableStorage) {
  // The parent is a file, so no folder can be made there.
  writeFile(temp / "data", "not a folder");
  environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY",
                  (temp / "data" / "Trevix Rivu").string());
  EXPECT_THAT(channel.invokeMethod("supportDirectory"),
              FailsWithCode<ChannelError>("storage", "Preview storage is unavailable."));
  // Without any home to resolve the folder from.
  environment.unset("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY");
  // With the override gone HOME is what remains, and a relative one is not accepted. The caller
  // gets the same code and message as for the blocked folder, so it cannot tell the two causes
  // apart.
  environment.set("HOME", "relative-home");
  EXPECT_THAT(channel.invokeMethod("supportDirectory"),
              FailsWithCode<ChannelError>("storage", "Preview storage is unavailable."));
}

}  // namespace preview_browser_plugin_test
}  // namespace trevix::test
