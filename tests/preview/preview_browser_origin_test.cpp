#include "preview/gateway/preview_browser_origin.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "preview/gateway/http_server.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace trevix {
namespace preview_browser_origin_test {

using ::testing::HasSubstr;

const std::string kProfile = R"(["account","org","project","primary"])";
constexpr const char* kChildRegistry = "TREVIX_TEST_ORIGIN_CHILD_REGISTRY";

class PreviewBrowserOriginTest : public test::ManualClockTest {
 protected:
  std::shared_ptr<HttpServer> bind(const std::string& key) {
    return test::runTask(origins.bind(key));
  }

  test::TempDir registry;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  PreviewBrowserOrigin origins{clock, registry.path() / "preview_browser_origins", &log};
};

TEST_F(PreviewBrowserOriginTest, AProfileKeepsItsPortAcrossBinds) {
  const auto first = bind(kProfile);
  const std::uint16_t port = first->port();
  ASSERT_GT(port, 0);
  const auto file = origins.portFile(kProfile);
  EXPECT_EQ(file.filename().string(), sha256Hex(kProfile) + ".port");
  EXPECT_EQ(test::readFile(file), std::to_string(port));
  EXPECT_TRUE(std::filesystem::exists(file.parent_path() / ".registry.lock"));

  // While it is held the port cannot be had twice.
  EXPECT_THAT(origins.bind(kProfile),
              test::FailsWithCode("invalid_state",
                                  "This app’s saved Preview address is already in use. Close the "
                                  "other Preview host and try again."));
  first->close();
  EXPECT_EQ(bind(kProfile)->port(), port);

  const auto other = bind(R"(["ACCOUNT","org","project","primary"])");
  EXPECT_NE(other->port(), port);
  EXPECT_NE(origins.portFile(R"(["ACCOUNT","org","project","primary"])"), file);
}

// A port file that holds no port is chosen afresh (and said in the log), instead of blocking its
// profile until someone repairs it by hand.
TEST_F(PreviewBrowserOriginTest, AnUnreadablePortFileIsAllocatedAgain) {
  for (const std::string content : {"0", "65536", "word", "", " 12x "}) {
    SCOPED_TRACE(content);
    const auto file = origins.portFile(kProfile);
    test::writeFile(file, content);
    const auto server = bind(kProfile);
    EXPECT_GT(server->port(), 0);
    EXPECT_EQ(test::readFile(file), std::to_string(server->port()));
    ASSERT_FALSE(sink->lines().empty());
    EXPECT_THAT(sink->lines().back(), HasSubstr(file.string()));
    sink->clear();
    advance(DebugLog::kDefaultWindow);
  }
}

TEST_F(PreviewBrowserOriginTest, AnotherHolderOfTheRegistryLockFailsTheAllocation) {
  std::filesystem::create_directories(registry.path() / "preview_browser_origins");
  std::optional<FileLock> held =
      FileLock::tryLock(registry.path() / "preview_browser_origins" / ".registry.lock");
  ASSERT_TRUE(held);
  EXPECT_THAT(origins.bind(kProfile), test::FailsWithCode("file_lock_failed"));
  EXPECT_FALSE(std::filesystem::exists(origins.portFile(kProfile)));
  held->release();
  EXPECT_GT(bind(kProfile)->port(), 0);
}

// Runs this program again as a second process that allocates the profile's port in the same
// registry; it prints "port <n>" or "failed <code>" and holds its server until its input ends.
class OriginChild {
 public:
  explicit OriginChild(const std::filesystem::path& registry) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    environment.insert(QString::fromLatin1(kChildRegistry),
                       QString::fromStdString(registry.string()));
    m_process.setProcessEnvironment(environment);
    m_process.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=PreviewBrowserOriginChild.*")});
  }
  ~OriginChild() {
    m_process.closeWriteChannel();
    m_process.waitForFinished(30'000);
  }
  // The child's own line among the test framework's; without one, what became of the child.
  std::string answer() {
    std::string line;
    const auto found = [&] {
      while (m_process.canReadLine()) {
        line = m_process.readLine().trimmed().toStdString();
        if (line.starts_with("port ") || line.starts_with("failed ")) return true;
      }
      line.clear();
      return false;
    };
    bool answered = false;
    const bool ended = test::spinUntil(
        [&] { return (answered = found()) || m_process.state() == QProcess::NotRunning; },
        std::chrono::seconds(60));
    // The process's end is seen after its last output is read; a line that came with it counts.
    if (answered || found()) return line;
    if (!ended) return "no answer within 60 s";
    return "ended without an answer: exit " + std::to_string(m_process.exitCode()) + " (" +
           m_process.errorString().toStdString() + "), error output: " +
           m_process.readAllStandardError().toStdString();
  }

 private:
  QProcess m_process;
};

TEST_F(PreviewBrowserOriginTest, TwoProcessesShareTheProfilesPort) {
  const auto folder = registry.path() / "preview_browser_origins";
  std::string port;
  {
    OriginChild child(folder);
    const std::string first = child.answer();
    ASSERT_THAT(first, ::testing::StartsWith("port "));
    port = first.substr(5);
    EXPECT_EQ(test::readFile(origins.portFile(kProfile)), port);
    // The other process holds the port: this one is told so.
    EXPECT_THAT(origins.bind(kProfile), test::FailsWithCode("invalid_state"));
  }
  EXPECT_EQ(std::to_string(bind(kProfile)->port()), port);

  std::optional<FileLock> held = FileLock::tryLock(folder / ".registry.lock");
  ASSERT_TRUE(held);
  OriginChild locked(folder);
  EXPECT_EQ(locked.answer(), "failed file_lock_failed");
}

TEST(PreviewBrowserOriginChild, AllocatesForTheParentProcess) {
  const QByteArray folder = qgetenv(kChildRegistry);
  if (folder.isEmpty()) GTEST_SKIP() << "run by TwoProcessesShareTheProfilesPort";
  ManualClock clock;
  PreviewBrowserOrigin origins(clock, folder.toStdString());
  std::shared_ptr<HttpServer> server;
  try {
    server = test::runTask(origins.bind(kProfile));
    std::cout << "port " << server->port() << std::endl;
  } catch (const Error& error) {
    std::cout << "failed " << error.code() << std::endl;
    return;
  }
  // Holds the server until the parent closes this process's input.
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace preview_browser_origin_test
}  // namespace trevix
