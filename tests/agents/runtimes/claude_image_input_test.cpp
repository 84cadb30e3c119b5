/*
 * Checks how image attachments turn into file paths that are listed at the end of a prompt. An
 * image may be a path inside a trusted folder, a base64 data address or an https address on the
 * one permitted host. The first kind is named where it lies, while the other two are written into
 * the turn's folder. The fixture sets up that policy with a fake downloader, and its prompt() runs
 * one staging from start to end. A prompt fails only when images were given and none of them could
 * be used.
 */
#include "agents/runtimes/claude/claude_image_input.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_downloader.h"
#include "base/async/copied.h"
#include "base/crypto.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::TempDir;
using test::writeFile;

// Records each requested address before answering, so a test can also prove that an address was
// never requested. The fixture keeps a shared pointer to it, which lets a test replace the answer
// after the input was built.
class ClaudeFakeDownloader final : public AgentImageDownloader {
 public:
  std::vector<std::string> addresses;
  DownloadedImage answer{"image/gif", "GIF89a"};
  QCoro::Task<DownloadedImage> download(std::string address) override {
    addresses.push_back(address);
    co_return copied(answer);
  }
};

class ClaudeImageInputTest : public ::testing::Test {
 protected:
  ClaudeImageInputTest() {
    fs::create_directories(store);
    fs::create_directories(turn);
    AgentImageSourcePolicy policy;
    policy.trustedFolders = {store};
    policy.downloadHost = "files.example.com";
    input = std::make_unique<ClaudeImageInput>(policy, downloader);
  }
  std::string prompt(std::vector<std::string> images) {
    return runTask(input->promptWithLocalImages(turn.string(), std::move(images), "Look."));
  }

  // The order of these fields matters: both paths are computed from the temporary folder, so it
  // has to be constructed first. The canonical form resolves links, which keeps the expected paths
  // equal to the staged ones.
  TempDir dir;
  fs::path store = fs::canonical(dir.path()) / "store";
  fs::path turn = fs::canonical(dir.path()) / "turn";
  std::shared_ptr<ClaudeFakeDownloader> downloader = std::make_shared<ClaudeFakeDownloader>();
  std::unique_ptr<ClaudeImageInput> input;
};

TEST_F(ClaudeImageInputTest, StagesImagesInOrderAndNamesThemInThePrompt) {
  const fs::path png = store / "shot.png";
  // Five million bytes must still be accepted. The filler is no real PNG, so a trusted path is
  // taken without a look at its content.
  writeFile(png, std::string(5'000'000, 'p'));
  const std::string jpeg = "data:image/jpeg;base64," + base64Encode("JFIF");
  // Only files written to the turn's folder use up a number. The trusted file and the blank entry
  // take none, so the JPEG is 0 and the download is 1.
  EXPECT_EQ(prompt({png.string(), "  ", jpeg, "https://files.example.com/a"}),
            "Look.\n\n<trevix_attachments>\nThe following image attachments were provided with "
            "this message. Read them from these exact paths:\n- " +
                png.string() + "\n- " + (turn / "attachment-0.jpg").string() + "\n- " +
                (turn / "attachment-1.gif").string() + "\n</trevix_attachments>");
  std::ifstream staged(turn / "attachment-0.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "JFIF");
  EXPECT_EQ(downloader->addresses, std::vector<std::string>{"https://files.example.com/a"});
}

TEST_F(ClaudeImageInputTest, LeavesOutWhatItCannotStage) {
  writeFile(store / "empty.png", "");
  writeFile(store / "huge.png", std::string(ClaudeImageInput::kMaxImageBytes + 1, 'x'));
  writeFile(dir / "outside.png", "png");
  // With this answer even a permitted address yields no image, because the reply is not an image
  // type.
  downloader->answer = {"text/html", "<html>"};
  const std::vector<std::string> unusable{(store / "empty.png").string(),
                                          (store / "huge.png").string(),
                                          (dir / "outside.png").string(),
                                          "relative.png",
                                          "data:image/png," + base64Encode("raw"),
                                          "data:image/png;base64",
                                          "http://files.example.com/a",
                                          "https://elsewhere.example.com/a",
                                          "https://files.example.com/page"};
  // Each entry is tried alone, so a single unusable image is enough to raise the error.
  for (const auto& image : unusable) {
    EXPECT_THAT([&] { prompt({image}); },
                test::ThrowsCode<AgentStateError>(::testing::_,
                                                  "Claude could not read the image attachment."))
        << image;
  }
  // Only the trusted address was fetched.
  EXPECT_EQ(downloader->addresses, std::vector<std::string>{"https://files.example.com/page"});
  // Blank entries do not count as images, so a list of nothing else leaves the text as it was and
  // raises no error.
  EXPECT_EQ(prompt({" ", ""}), "Look.");
  const std::string webp = "data:image/webp;base64," + base64Encode("RIFF");
  // One usable image is enough. The failed path before it is skipped without using up number 0.
  EXPECT_NE(prompt({"relative.png", webp}).find("attachment-0.webp"), std::string::npos);
}

// Case and anything after a semicolon are ignored, and an empty type falls back to "png".
TEST(ClaudeImageExtension, FollowsTheMimeType) {
  for (const auto& [mime, extension] :
       std::vector<std::pair<std::string, std::string>>{{"image/JPEG", "jpg"},
                                                        {"image/jpg", "jpg"},
                                                        {"image/gif", "gif"},
                                                        {"image/webp;base64", "webp"},
                                                        {"image/png", "png"},
                                                        {"", "png"}}) {
    EXPECT_EQ(ClaudeImageInput::extensionFor(mime), extension) << mime;
  }
}

}  // namespace
}  // namespace trevix
