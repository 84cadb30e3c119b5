/*
 * Talks to a running InspectionSocket through a QLocalSocket client and checks file permissions,
 * token checks, replies and clean-up. The fixture starts the server in a temporary folder and
 * attaches a describe function to the hook built on the same extensions. A request goes out as one
 * line of JSON carrying the token read from the server's token file, and the reply is parsed from
 * one line. While the client waits it pumps the Qt event loop, so objects on this thread keep
 * running.
 */
#include "shell/inspection/inspection_socket.h"

#include "base/value.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/inspection/inspection_hook.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtNetwork/QLocalSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace trevix {
namespace {

constexpr int kSocketBoundMs = 20'000;

class InspectionSocketTest : public ::testing::Test {
 protected:
  InspectionSocketTest() {
    // Member initialisers run before this body, so the server is already up when the service is
    // attached. The command list is empty, which leaves the describe function as the one source of
    // a result.
    hook->attach(std::make_shared<AppInspectionService>(
        std::vector<std::pair<std::string, InspectionCommand>>{},
        [](InspectionParameters) -> QCoro::Task<Value> {
          co_return Value{{"described", true}};
        }));
  }

  std::string token() const {
    std::ifstream file(server->tokenPath());
    std::string line;
    std::getline(file, line);
    return line;
  }

  // Sends one line and reads the reply line (none when the server closed first).
  std::optional<Value> exchange(const std::string& line) {
    QLocalSocket client;
    client.connectToServer(QString::fromStdString(server->socketPath().string()));
    // One deadline spans both loops, so connecting and reading share the 20 seconds instead of
    // getting 20 each.
    QDeadlineTimer deadline(kSocketBoundMs);
    while (client.state() != QLocalSocket::ConnectedState && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (client.state() != QLocalSocket::ConnectedState) return std::nullopt;
    client.write(QByteArray::fromStdString(line + "\n"));
    client.flush();
    while (!client.canReadLine() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (!client.canReadLine()) return std::nullopt;
    return Value::parse(client.readLine().toStdString());
  }

  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, so a directory's 040700 compares as 0700 and a socket's
    // 0140600 as 0600.
    return info.st_mode & 0777;
  }

  test::TempDir folder;
  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  std::shared_ptr<InspectionHook> hook = std::make_shared<InspectionHook>(extensions);
  // Declared last because it needs extensions and folder to exist first, and so that it is
  // destroyed before the folder it works in.
  std::unique_ptr<InspectionSocket> server =
      std::make_unique<InspectionSocket>(extensions, folder.path() / "runtime");
};

TEST_F(InspectionSocketTest, ServesOwnerOnlyAndOnlyWithTheRunsToken) {
  EXPECT_EQ(modeOf(folder.path() / "runtime"), 0700U);
  EXPECT_EQ(modeOf(server->socketPath()), 0600U);
  EXPECT_EQ(modeOf(server->tokenPath()), 0600U);
  // The wrong token below also has 64 characters, so its refusal cannot rest on length alone.
  ASSERT_EQ(token().size(), 64U);

  const std::string method = InspectionHook::kName;
  const struct {
    const char* name;
    Value request;
    bool answered;
  } cases[] = {
      {"no token", Value{{"method", method}, {"params", {{"command", "describe"}}}}, false},
      {"a wrong token",
       Value{{"token", std::string(64, '0')}, {"method", method}, {"params", Value::object()}},
       false},
      {"a token of another type", Value{{"token", 7}, {"method", method}}, false},
      {"the run's token",
       Value{{"token", token()}, {"method", method}, {"params", {{"command", " describe "}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Value> reply = exchange(c.request.dump());
    ASSERT_TRUE(reply);
    if (c.answered) {
      EXPECT_EQ(*reply, (Value{{"result", {{"described", true}}}}));
    } else {
      EXPECT_FALSE(reply->contains("result"));
      EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("Refused"));
    }
  }
  EXPECT_FALSE(exchange("not json")->contains("result"));

  // Closing removes the socket and the token.
  const std::filesystem::path socket = server->socketPath();
  const std::filesystem::path token = server->tokenPath();
  // Both paths were copied beforehand, as server is null from here on.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(token));
}

TEST_F(InspectionSocketTest, RefusesAFolderOthersCanReach) {
  const std::filesystem::path open = folder.path() / "open";
  // The umask may narrow the mode of a new directory, so chmod sets 0755 explicitly, giving group
  // and others read and entry.
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_THAT([&] { InspectionSocket refused(extensions, open); },
              test::ThrowsCode("inspection_unavailable"));
}

}  // namespace
}  // namespace trevix
