/*
 * Checks how an image attached to a turn reaches the tool, and which sources are refused on the
 * way. The first half runs CodexImageInput over a temporary folder and a fake downloader, so that
 * a local path, a data URL or a web address turns into an input item or a file without any
 * network. The second half runs the real HTTP downloader against a small server on the loopback
 * address. Refusals are thrown as errors, and the tables compare their messages in the same column
 * as the successful results.
 */
#include "agents/runtimes/codex/codex_image_input.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_downloader.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

using test::runTask;

// Answers every download with fixed bytes of a fixed type and records the addresses asked for.
class CodexFakeDownloader final : public AgentImageDownloader {
 public:
  // The type and bytes do not depend on the address, so an expected WEBP shows that a result came
  // through the downloader.
  QCoro::Task<DownloadedImage> download(std::string address) override {
    addresses.push_back(address);
    co_return DownloadedImage{"image/webp", "WEBP"};
  }
  std::vector<std::string> addresses;
};

// Sets up a trusted folder inside an untrusted one, with a file on each side and a link that leads
// from the first to the second.
class CodexImageInputTest : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs, so the paths are ready to use here.
  CodexImageInputTest() {
    std::filesystem::create_directories(store);
    test::writeFile(store / "a.png", "PNGDATA");
    test::writeFile(store / "empty.png", "");
    test::writeFile(outside / "secret.jpg", "SECRET");
    // The link lies in the trusted folder but its target does not, so a check of the path's text
    // alone would let it through.
    std::filesystem::create_symlink(outside / "secret.jpg", store / "link.jpg");
    policy.trustedFolders = {store};
    policy.downloadHost = "storage.example.com";
  }

  // Built anew on each call from the policy as it stands, while the shared downloader keeps its
  // record across calls.
  CodexImageInput input() const { return CodexImageInput(policy, downloader); }

  // Must stay above store and outside, which are computed from it in declaration order.
  test::TempDir root;
  std::filesystem::path store = root / "conversation-attachments";
  std::filesystem::path outside = root.path();
  AgentImageSourcePolicy policy;
  std::shared_ptr<CodexFakeDownloader> downloader = std::make_shared<CodexFakeDownloader>();
};

TEST_F(CodexImageInputTest, OnlyPreparedFilesAndTheStorageHostAreAccepted) {
  struct Case {
    std::string source;
    // True hands over the path of a local file; false puts the file's bytes into the item as a
    // data URL.
    bool sharesLocalFiles;
    std::string expected;  // the item's JSON, or the refusal
  };
  const std::string prepared = (store / "a.png").string();
  // The web cases part in two: a wrong host, a user name before the host or plain http is "not
  // trusted", while another scheme or a relative path is "not HTTP(S)".
  const Case cases[] = {
      {prepared, true, R"({"type":"localImage","path":")" + prepared + "\"}"},
      {prepared, false,
       R"({"type":"image","url":"data:image/png;base64,)" + base64Encode("PNGDATA") + "\"}"},
      {"data:image/gif;base64,R0lG", true,
       R"({"type":"image","url":"data:image/gif;base64,R0lG"})"},
      {"https://storage.example.com/o/a?alt=media", true,
       R"({"type":"image","url":"data:image/webp;base64,)" + base64Encode("WEBP") + "\"}"},
      {(outside / "secret.jpg").string(), true, "Image attachment is not a prepared file."},
      {(store / "link.jpg").string(), false, "Image attachment is not a prepared file."},
      {(store / "missing.png").string(), true, "Image attachment is not a prepared file."},
      {(store / "empty.png").string(), true, "Image attachment exceeds the 20 MB limit."},
      {"http://storage.example.com/o/a", true, "Image attachment address is not trusted."},
      {"https://elsewhere.example.com/a.png", true, "Image attachment address is not trusted."},
      {"https://user@storage.example.com/a.png", true, "Image attachment address is not trusted."},
      {"ftp://storage.example.com/a.png", true, "Image attachment URL is not HTTP(S)."},
      {"relative/a.png", true, "Image attachment URL is not HTTP(S)."},
  };
  for (const auto& c : cases) {
    std::string actual;
    try {
      actual = toJson(runTask(input().imageInput(c.source, c.sharesLocalFiles)));
    } catch (const Error& e) {
      actual = e.message();
    }
    EXPECT_EQ(actual, c.expected) << c.source;
  }
  // Of the thirteen sources just the one accepted address was fetched, so the refusals came before
  // any request was made.
  EXPECT_EQ(downloader->addresses,
            (std::vector<std::string>{"https://storage.example.com/o/a?alt=media"}));
}

TEST_F(CodexImageInputTest, PrivateNetworkHostsAreNeverTrustedEvenWhenConfigured) {
  for (const char* host :
       {"10.0.0.5", "192.168.1.2", "127.0.0.1", "localhost", "[fd00::1]", "169.254.169.254"}) {
    // The address is built from the very host that is configured, so the two match and the refusal
    // must come from the check for private hosts.
    policy.downloadHost = host;
    const std::string address = std::string("https://") + host + "/a.png";
    EXPECT_THAT([&] { policy.checkAddress(address); },
                test::ThrowsCode(::testing::_, "Image attachment address is not trusted."))
        << host;
  }
  policy.downloadHost = "";
  EXPECT_THAT([&] { policy.checkAddress("https://storage.example.com/a"); },
              test::ThrowsCode(::testing::_, "Image attachment address is not trusted."));
}

TEST_F(CodexImageInputTest, TurnInputPutsTheTextFirstOnlyWhenItSaysSomething) {
  const std::string prepared = (store / "a.png").string();
  // With no image to send, even blank text is kept, so the input is not left without an item.
  EXPECT_EQ(toJson(runTask(input().turnInput({}, "  ", true))), R"([{"type":"text","text":"  "}])");
  // With an image present the blank text is dropped, and so is the blank source.
  EXPECT_EQ(toJson(runTask(input().turnInput({" ", prepared}, " ", true))),
            R"([{"type":"localImage","path":")" + prepared + "\"}]");
  // Text that says something is passed on with its spaces; trimming decides just whether it is
  // kept.
  EXPECT_EQ(
      toJson(runTask(input().turnInput({prepared}, " look ", true))),
      R"([{"type":"text","text":" look "},{"type":"localImage","path":")" + prepared + "\"}]");
}

TEST_F(CodexImageInputTest, ExecImagesAreWrittenWithTheirTypesExtension) {
  const test::TempDir folder;
  // Covers the three kinds of source at once, behind a blank one that must not use up a number.
  const auto paths = runTask(input().materializeExecImages(
      folder.path().string(),
      {" ", "https://storage.example.com/o/a", "data:image/jpeg;base64," + base64Encode("JPG"),
       (store / "a.png").string()}));
  const std::string base = folder.path().string();
  // Paths come back in the order of the sources. The extension follows the image's type: the
  // download's address has none, yet its file ends in .webp because the downloader reported
  // image/webp.
  EXPECT_EQ(paths,
            (std::vector<std::string>{base + "/attachment-0.webp", base + "/attachment-1.jpg",
                                      base + "/attachment-2.png"}));
  EXPECT_EQ(test::readFile(paths[0]), "WEBP");
  EXPECT_EQ(test::readFile(paths[1]), "JPG");
  EXPECT_EQ(test::readFile(paths[2]), "PNGDATA");
  EXPECT_TRUE(runTask(input().materializeExecImages(base, {"", "  "})).empty());
  // The extension is matched without regard to case, and a path that has none counts as PNG.
  EXPECT_EQ(CodexImageInput::mimeTypeForPath("/x/photo.JPEG"), "image/jpeg");
  EXPECT_EQ(CodexImageInput::mimeTypeForPath("/x/photo"), "image/png");
  EXPECT_EQ(CodexImageInput::extensionForMimeType("image/heif"), "heic");
}

// A loopback HTTP server with one scripted answer per connection.
class ImageServer {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "image/png";
    std::string body;
    // Without a declared length the client learns the body's end from the closing connection, and
    // can find out its size just by counting.
    bool declareLength = true;
    // Sends the head and then leaves the connection open without a body.
    bool stall = false;
  };
  ImageServer() {
    // Port 0 lets the system pick a free port, which address() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
          if (!answer.contentType.empty()) head += "content-type: " + answer.contentType + "\r\n";
          if (answer.declareLength) {
            head += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
          }
          head += "connection: close\r\n\r\n";
          socket->write(QByteArray::fromStdString(head));
          if (answer.stall) return;
          socket->write(QByteArray::fromStdString(answer.body));
          // Qt sends what is still buffered before it closes, so the body is not cut off.
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + "/image";
  }
  // Read when a request arrives, so set it before starting the download.
  Answer answer;

 private:
  QTcpServer m_server;
};

TEST(HttpAgentImageDownloaderTest, ChecksStatusTypeSizeAndContent) {
  struct Case {
    ImageServer::Answer answer;
    std::string expected;
  };
  // Parameters after the type are cut off, so "image/jpeg; charset=binary" gives image/jpeg. The
  // two bodies of 40 bytes differ in whether their length is declared: one can be refused from the
  // head, the other needs a count of the bytes received.
  const Case cases[] = {
      {{.body = "PNG"}, "image/png:PNG"},
      {{.contentType = "image/jpeg; charset=binary", .body = "J"}, "image/jpeg:J"},
      {{.contentType = "", .body = "P"}, "image/png:P"},
      {{.status = 404, .body = "no"}, "Image attachment download returned 404."},
      {{.contentType = "text/html", .body = "<html>"}, "Attachment is not an image."},
      {{.body = ""}, "Image attachment is empty."},
      {{.body = std::string(40, 'x')}, "Image attachment exceeds the 20 MB limit."},
      {{.body = std::string(40, 'x'), .declareLength = false},
       "Image attachment exceeds the 20 MB limit."},
  };
  SystemClock clock;
  for (const auto& c : cases) {
    ImageServer server;
    server.answer = c.answer;
    // A limit of 32 bytes lets a body of 40 stand for one that is too large. The message names 20
    // MB all the same, as its text does not follow this number.
    HttpAgentImageDownloader downloader(clock, 32);
    std::string actual;
    try {
      const DownloadedImage image = runTask(downloader.download(server.address()));
      actual = image.mimeType + ":" + image.bytes;
    } catch (const Error& e) {
      actual = e.message();
    }
    EXPECT_EQ(actual, c.expected) << c.answer.status << " " << c.answer.body.size();
  }
}

TEST(HttpAgentImageDownloaderTest, ASilentServerTimesOutOnTheClock) {
  ManualClock clock;
  ImageServer server;
  server.answer = {.body = "PNG", .stall = true};
  HttpAgentImageDownloader downloader(clock, 1024);
  // Starts the download without waiting for it, so that the test can move the clock meanwhile.
  auto pending = toFuture(downloader.download(server.address()));
  // Gives the request real time to reach the server and its head to come back. The manual clock
  // stands still, so the download must still be waiting afterwards.
  test::spinUntil([&] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(pending.isDone());
  // Moves exactly to the limit, so a timer armed for any longer would fail the test.
  clock.advance(HttpAgentImageDownloader::kStepLimit);
  ASSERT_TRUE(test::spinUntil([&] { return pending.isDone(); }));
  // Reading the result rethrows the error that ended the download.
  EXPECT_THROW(pending.result(), AgentRequestTimedOut);
}

}  // namespace
}  // namespace trevix
