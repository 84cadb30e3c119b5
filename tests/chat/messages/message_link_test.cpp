/*
 * Follows a link from a message to what happens to it: opened outside, revealed as a file, or
 * dropped. The first tests check the parts alone, the classification of an address and the reading
 * of a local path, and the fixture then joins them with recording openers and a memory log.
 * Refusals end as log lines, since opening a link gives its caller no result to check. The last
 * test uses real files to show that revealing a script does not execute it.
 */
#include "chat/messages/message_link.h"
#include "base/log.h"
#include "chat/messages/freedesktop_file_revealer.h"
#include "chat/messages/local_file_link.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::ThrowsCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands in for the desktop's file manager and keeps the paths in call order. It always succeeds,
// so a refusal seen in the opening test comes from the link code and not from here.
class RecordingRevealer final : public FileRevealer {
 public:
  std::vector<std::string> revealed;
  QCoro::Task<void> reveal(std::string path) override {
    revealed.push_back(std::move(path));
    co_return;
  }
};

TEST(MessageLinkTest, OpensWebAndMailAddressesRevealsFilesAndDropsOtherSchemes) {
  using Action = MessageLink::Action;
  struct Case {
    const char* address;
    Action expected;
  };
  // Web and mail schemes go outside, and the scheme is matched without regard to case. Absolute
  // and home paths are revealed, even with a line and column at the end. A relative path is
  // dropped, as is a web address with an empty host.
  const std::vector<Case> cases = {
      {"https://example.com/a", Action::openExternally},
      {"HTTP://example.com", Action::openExternally},
      {"mailto:someone@example.com", Action::openExternally},
      {"file:///tmp/a.txt", Action::reveal},
      {"/Users/me/project/main.cpp:12:3", Action::reveal},
      {"~/notes.md", Action::reveal},
      {"javascript:alert(1)", Action::drop},
      {"vscode://file/tmp/x", Action::drop},
      {"ssh://host", Action::drop},
      {"smb://server/share", Action::drop},
      {"custom-app:run?cmd=rm", Action::drop},
      {"relative/path", Action::drop},
      {"https:///no-host", Action::drop},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageLink::classify(c.address), c.expected) << c.address;
}

TEST(LocalFileLinkTest, ReadsTheLocalPathOfAFileLink) {
  test::TempDir dir;
  test::writeFile(dir / "main.cpp", "int main() {}\n");
  const std::string folder = dir.path().string();
  struct Case {
    std::string address;
    std::optional<std::string> expected;
  };
  // A trailing line, or line and column, is removed: "main.cpp:12:3" gives "main.cpp". The
  // missing.txt row shows that this does not depend on the file being there. Percent escapes are
  // decoded and "~" becomes the given home, while a web address gives no path at all.
  const std::vector<Case> cases = {
      {"file://" + folder + "/main.cpp:12:3", folder + "/main.cpp"},
      {"file://" + folder + "/main.cpp:12", folder + "/main.cpp"},
      {"file://localhost" + folder + "/main.cpp", folder + "/main.cpp"},
      {folder + "/missing.txt:7", folder + "/missing.txt"},
      {"~/notes%20today.md", "/home/me/notes today.md"},
      {"https://example.com/a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalFileLink::localPath(c.address, "/home/me"), c.expected) << c.address;
  }
  // A file link naming another host is an error rather than an empty result, which lets the caller
  // log the reason. Only "localhost" was accepted as a host above.
  EXPECT_THAT([] { LocalFileLink::localPath("file://server/share/a.txt", "/home/me"); },
              ThrowsCode("file_system", "The file link is not a local Mac path."));
  EXPECT_THAT([] { LocalFileLink::localPath("~/a.txt", std::nullopt); },
              ThrowsCode("file_system", "The home directory is unavailable."));
}

// Members are initialized in the order they are declared, so the clock-driven log and its sink,
// and the revealer, must come before the link that takes them.
class MessageLinkOpeningTest : public test::ManualClockTest {
 protected:
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<RecordingRevealer> revealer = std::make_shared<RecordingRevealer>();
  std::vector<std::string> opened;
  // The web opener only records addresses, and the environment lookup answers "/home/me" for
  // whatever name it is asked, so results don't depend on the machine.
  std::shared_ptr<MessageLink> link = std::make_shared<MessageLink>(
      [this](std::string address) -> QCoro::Task<void> {
        opened.push_back(std::move(address));
        co_return;
      },
      std::make_shared<LocalFileLink>(
          revealer, [](const char*) { return std::optional<std::string>("/home/me"); }),
      log);
};

TEST_F(MessageLinkOpeningTest, HandsEachLinkToItsOpenerAndLogsWhatItRefuses) {
  link->open("  https://example.com/docs  ");
  link->open("~/todo.md");
  link->open("custom-app:run");
  link->open("file://server/share/a.txt");
  link->open("   ");
  // The opens above are not awaited, so their work must be given a chance to run before the
  // recordings are read.
  flushEvents();
  EXPECT_THAT(opened, ElementsAre("https://example.com/docs"));
  EXPECT_THAT(revealer->revealed, ElementsAre("/home/me/todo.md"));
  const std::vector<std::string> lines = sink->lines();
  // Five opens leave two lines: one for the unknown scheme and one for the file on another host.
  // The blank address is ignored without a line. The count is asserted first because the lines are
  // indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Could not open a message link."));
  EXPECT_THAT(lines[1], HasSubstr("The file link is not a local Mac path."));
}

TEST(FreedesktopFileRevealerTest, RevealingAnExecutableScriptNeverRunsIt) {
  test::TempDir dir;
  const std::filesystem::path script = dir / "run.sh";
  const std::filesystem::path marker = dir / "ran";
  // The script's single effect is to create the marker file, so the marker's absence shows that it
  // was not run.
  test::writeFile(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // The execute permission is what gives the test its meaning; without it the script might fail to
  // start and the marker would be missing anyway.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::vector<std::string> shown;
  std::vector<std::string> folders;
  // Both callbacks have the same shape, so their order is easy to swap: the first opens a folder,
  // the second shows a file in its folder. The second answers false here to force the fallback to
  // the first.
  FreedesktopFileRevealer revealer(
      [&folders](std::string folder) -> QCoro::Task<bool> {
        folders.push_back(std::move(folder));
        co_return true;
      },
      [&shown](std::string file) -> QCoro::Task<bool> {
        shown.push_back(std::move(file));
        co_return false;  // no file manager on the bus
      });
  test::runTask(revealer.reveal(script.string()));
  EXPECT_THAT(shown, ElementsAre("file://" + script.string()));
  // Without a file manager the folder opens, never the script.
  EXPECT_THAT(folders, ElementsAre("file://" + dir.path().string()));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // With both callbacks answering false there is no fallback left, and the reveal fails with an
  // error instead of ending quietly.
  FreedesktopFileRevealer refused([](std::string) -> QCoro::Task<bool> { co_return false; },
                                  [](std::string) -> QCoro::Task<bool> { co_return false; });
  EXPECT_THAT(refused.reveal(script.string()),
              FailsWithCode("file_system", HasSubstr("Finder could not reveal the file: ")));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace trevix
