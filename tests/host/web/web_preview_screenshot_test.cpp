// The web preview toolbar's screenshot: file names from awkward project names, the folder order
// and its fallbacks in a temporary home, verification of what was written, and the feedback the
// window gets.

#include "web/web_preview_screenshot.h"

#include "base/error.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace web_preview_screenshot_test {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Encodes a real picture in memory through a QBuffer over the returned array, so the tests compare
// true PNG bytes. The array is declared before the buffer that points at it and so outlives it.
QByteArray samplePng() {
  QImage image(6, 4, QImage::Format_ARGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Counts pieces, not bytes: a three-byte character repeated 80 times gives 240 bytes. A count of
// zero or less gives an empty string.
std::string repeated(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ScreenshotFileNameTest, MakesAwkwardProjectNamesSafe) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // A run of unsafe characters becomes one hyphen and outer blanks go, while blanks inside stay,
  // so "a / b" keeps its spaces around the hyphen. A name with nothing usable left, such as "///",
  // becomes "Project". Two caps apply together, 80 characters and 180 bytes, and the smaller
  // result wins. The "\x7f" literal is split before "end" because a hex escape would otherwise
  // take the e as another digit.
  const std::vector<Case> cases = {
      {"  a/b:c  ", "a-b-c"},
      {"Acme Shop", "Acme Shop"},
      {"///", "Project"},
      {" \n\t ", "Project"},
      {"", "Project"},
      {"one//two::three", "one-two-three"},
      {"line\nbreak\ttab\x7f" "end", "line-break-tab-end"},
      {"a / b", "a - b"},
      {repeated("x", 100), repeated("x", 80)},
      // Two-byte characters: 80 of them fit in 160 bytes.
      {repeated("\xc3\xa9", 100), repeated("\xc3\xa9", 80)},
      // Three-byte characters: 80 would be 240 bytes; 60 make the 180-byte cap.
      {repeated("\xe5\xad\x97", 80), repeated("\xe5\xad\x97", 60)},
      // Four-byte characters are never split: 45 of them are 180 bytes.
      {repeated("\xf0\x9f\x93\xb7", 80), repeated("\xf0\x9f\x93\xb7", 45)},
      // The cap falls inside a character, which is dropped whole: 1 + 59 * 3 = 178 bytes.
      {"x" + repeated("\xe5\xad\x97", 79), "x" + repeated("\xe5\xad\x97", 59)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screenshotSafeName(c.name), c.expected) << c.name;
  }
}

TEST(ScreenshotFileNameTest, BuildsTheNameWithinTheFileSystemLimit) {
  EXPECT_EQ(screenshotFileName("Acme Shop", 1766174400123, "0A1B2C3D"),
            "Acme Shop-Preview-1766174400123-0A1B2C3D.png");
  // Worked through: the name is cut to 60 characters of 3 bytes, 180 in all. "-Preview-" adds 9,
  // the time stamp 13, the hyphen 1, the suffix 8 and ".png" 4, which makes 215 bytes. A longer
  // fixed part has to stay within the remaining 40.
  const std::string longest =
      screenshotFileName(repeated("\xe5\xad\x97", 80), 1766174400123, "0A1B2C3D");
  EXPECT_LE(longest.size(), 255u);
  // Decoding replaces a broken sequence with U+FFFD, so a character cut in half would not come
  // back as the same bytes.
  EXPECT_EQ(QString::fromStdString(longest).toStdString(), longest);  // still valid UTF-8
}

// Points the folder lookup at a temporary home through environment variables, so a test chooses
// the folder that wins by creating, blocking or spoiling directories. The temporary directory is
// declared before the environment and is therefore destroyed after it.
class ScreenshotFoldersTest : public ::testing::Test {
 protected:
  // Desktop, Pictures, data and support are deliberately not created here. A test that wants the
  // Desktop to win has to make it first, because a missing one is passed over.
  void SetUp() override {
    fs::create_directories(temp / "home");
    fs::create_directories(temp / "config");
    environment.set("HOME", (temp / "home").string());
    // No user-dirs file: Desktop and Pictures are the home's own folders.
    environment.set("XDG_CONFIG_HOME", (temp / "config").string());
    // Comes into play once the support override below is rejected: the application's folder is
    // then looked for under this directory.
    environment.set("XDG_DATA_HOME", (temp / "data").string());
    environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (temp / "support").string());
  }

  // Something that is not a folder where the folder should be: no one can write into it.
  void blockFolder(const fs::path& path) { writeFile(path, "not a folder"); }

  TempDir temp;
  ScopedEnvironment environment;
  std::shared_ptr<const ScreenshotFileWriter> writer = savingScreenshotFileWriter();
};

TEST_F(ScreenshotFoldersTest, ListsDesktopPicturesAndTheApplicationsFolderInOrder) {
  const std::string home = (temp / "home").string();
  // ElementsAre fixes both the number of candidates and their order, which is the order in which
  // saving tries them. Desktop is the one candidate that is not created when missing.
  EXPECT_THAT(
      screenshotFolderCandidates(),
      ElementsAre(
          AllOf(Field(&ScreenshotFolderCandidate::folder, QString::fromStdString(home + "/Desktop")),
                Field(&ScreenshotFolderCandidate::label, "Desktop"),
                Field(&ScreenshotFolderCandidate::createWhenMissing, false)),
          AllOf(Field(&ScreenshotFolderCandidate::folder,
                      QString::fromStdString(home + "/Pictures/Trevix Rivu Screenshots")),
                Field(&ScreenshotFolderCandidate::label, "Pictures/Trevix Rivu Screenshots"),
                Field(&ScreenshotFolderCandidate::createWhenMissing, true)),
          AllOf(Field(&ScreenshotFolderCandidate::folder,
                      QString::fromStdString((temp / "support").string() + "/Screenshots")),
                Field(&ScreenshotFolderCandidate::label, "Trevix Rivu/Screenshots"),
                Field(&ScreenshotFolderCandidate::createWhenMissing, true))));
}

TEST_F(ScreenshotFoldersTest, IgnoresARelativeOrBlankSupportOverride) {
  const QString platformFolder =
      QString::fromStdString((temp / "data").string() + "/Trevix Rivu/Screenshots");
  // The variable is read again on each call, so one fixture can go through all three values. A
  // relative path, blanks and an empty string each count as no override, and the third candidate
  // moves to the data directory with its label unchanged.
  for (const std::string value : {"relative/support", "   ", ""}) {
    environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", value);
    const std::vector<ScreenshotFolderCandidate> candidates = screenshotFolderCandidates();
    // Stops the test here on a short list, since the next lines index the third element.
    ASSERT_EQ(candidates.size(), 3u) << value;
    EXPECT_EQ(candidates[2].folder, platformFolder) << value;
    EXPECT_EQ(candidates[2].label, "Trevix Rivu/Screenshots");
  }
}

TEST_F(ScreenshotFoldersTest, SavesOnTheDesktopWhenItIsWritable) {
  fs::create_directories(temp / "home" / "Desktop");
  const QByteArray png = samplePng();
  // The project name holds a slash, which would otherwise name a subfolder. The checks below need
  // the hyphenated name, the Desktop itself as the parent folder and a file that is byte for byte
  // the input.
  const SavedScreenshot saved = writeVerifiedScreenshot(png, "Acme/Shop", *writer);
  EXPECT_EQ(saved.folderLabel, "Desktop");
  EXPECT_THAT(saved.fileName, StartsWith("Acme-Shop-Preview-"));
  EXPECT_EQ(fs::path(saved.path.toStdString()).parent_path(), temp / "home" / "Desktop");
  EXPECT_EQ(QByteArray::fromStdString(readFile(saved.path.toStdString())), png);
}

TEST_F(ScreenshotFoldersTest, FallsBackToPicturesWhenTheDesktopCannotBeWritten) {
  // A missing Desktop is not created; a read-only one refuses the file (root ignores the mode).
  const QByteArray png = samplePng();
  SavedScreenshot missing = writeVerifiedScreenshot(png, "Shop", *writer);
  EXPECT_EQ(missing.folderLabel, "Pictures/Trevix Rivu Screenshots");
  EXPECT_FALSE(fs::exists(temp / "home" / "Desktop"));

  fs::create_directories(temp / "home" / "Desktop");
  // Read and execute without write: the folder can be listed and entered, but no file can be
  // created in it. Unlike the missing Desktop above, this one exists and fails at the write.
  fs::permissions(temp / "home" / "Desktop", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    const SavedScreenshot readOnly = writeVerifiedScreenshot(png, "Shop", *writer);
    EXPECT_EQ(readOnly.folderLabel, "Pictures/Trevix Rivu Screenshots");
    EXPECT_EQ(fs::path(readOnly.path.toStdString()).parent_path(),
              temp / "home" / "Pictures" / "Trevix Rivu Screenshots");
    EXPECT_TRUE(fs::is_empty(temp / "home" / "Desktop"));
  }
  // Runs whether or not the branch above did. The checks there are EXPECTs, so a failed one still
  // gets here and the folder does not stay read-only.
  fs::permissions(temp / "home" / "Desktop", fs::perms::owner_all);
}

TEST_F(ScreenshotFoldersTest, TheOverrideFolderKeepsItsLabelAndNoFolderLeftFails) {
  // With plain files at both paths, the Desktop cannot take a file and the screenshots folder
  // cannot be created under Pictures. That leaves the support folder, which does not exist yet and
  // is created by the save.
  blockFolder(temp / "home" / "Desktop");
  blockFolder(temp / "home" / "Pictures");
  const SavedScreenshot saved = writeVerifiedScreenshot(samplePng(), "Shop", *writer);
  EXPECT_EQ(saved.folderLabel, "Trevix Rivu/Screenshots");
  EXPECT_EQ(fs::path(saved.path.toStdString()).parent_path(), temp / "support" / "Screenshots");

  blockFolder(temp / "blocked-support");
  // Now the override is a file too, so all three candidates are unusable. The code differs from
  // the one for a file that was written but did not read back, which a later test covers.
  environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (temp / "blocked-support").string());
  EXPECT_THAT([&] { writeVerifiedScreenshot(samplePng(), "Shop", *writer); },
              ThrowsCode("web_preview_screenshot_folder_unavailable"));
}

// Writes what it was given except into the folders it spoils, where the bytes arrive damaged.
class SpoilingWriter final : public ScreenshotFileWriter {
 public:
  explicit SpoilingWriter(std::vector<std::string> spoiled) : m_spoiled(std::move(spoiled)) {}
  void write(const QString& path, const QByteArray& bytes) const override {
    QByteArray written = bytes;
    for (const std::string& folder : m_spoiled) {
      // Matches by path prefix, so naming the home spoils both Desktop and Pictures. The half is
      // cut from the original bytes, so a path that matches two entries is still halved once.
      if (path.toStdString().starts_with(folder)) written = bytes.left(bytes.size() / 2);
    }
    // The real writer stores the damaged bytes without an error, so the damage can be noticed by
    // reading the file back and not by the write failing.
    savingScreenshotFileWriter()->write(path, written);
  }

 private:
  std::vector<std::string> m_spoiled;
};

TEST_F(ScreenshotFoldersTest, AFileThatDoesNotReadBackIsRejectedAndLeftInPlace) {
  fs::create_directories(temp / "home" / "Desktop");
  const std::string desktop = (temp / "home" / "Desktop").string();
  // Desktop accepts the file but holds half a PNG, so the save moves on to Pictures. The check
  // below finds the rejected file under the returned name, which shows that one call uses the same
  // file name in each folder it tries.
  const SavedScreenshot saved =
      writeVerifiedScreenshot(samplePng(), "Shop", SpoilingWriter({desktop}));
  EXPECT_EQ(saved.folderLabel, "Pictures/Trevix Rivu Screenshots");
  EXPECT_TRUE(fs::exists(fs::path(desktop) / saved.fileName));  // the rejected file stays

  // These two prefixes cover all three candidates: Desktop and Pictures lie under the home,
  // Screenshots under support. Each folder takes its file, so the failure is one of verification
  // and not of a missing folder.
  const SpoilingWriter spoilsAll({(temp / "home").string(), (temp / "support").string()});
  EXPECT_THAT([&] { writeVerifiedScreenshot(samplePng(), "Shop", spoilsAll); },
              ThrowsCode("web_preview_screenshot_verification_failed",
                         "The saved screenshot did not contain the captured PNG."));
}

// A web preview window as the screenshot sees it.
class FakeWindow final : public WebPreviewScreenshotSource {
 public:
  bool isCurrentWindow() const override { return current; }
  double screenshotPixelRatio() const override { return 2.0; }
  // As a coroutine, this puts a thrown error into the task, and it reaches the caller where the
  // task is awaited. Setting captureError therefore plays a capture that fails.
  QCoro::Task<QByteArray> captureScreenshotPng(double pixelRatio) override {
    askedRatio = pixelRatio;
    if (captureError) throw *captureError;
    co_return png;
  }
  void showScreenshotSaved(const std::string& fileName, const std::string& folderLabel,
                           bool copied) override {
    // The copied mark stands between the label and the file name, so a prefix such as "saved
    // Desktop Acme Shop" also proves that nothing was copied.
    feedback->push_back("saved " + folderLabel + (copied ? " copied" : "") + " " + fileName);
  }
  void showScreenshotFailed(const std::string& message) override {
    feedback->push_back("failed " + message);
  }

  bool current = true;
  QByteArray png = samplePng();
  std::optional<Error> captureError;
  double askedRatio = 0;
  // Shared so that a test can hold the list and read it after the window itself is gone.
  std::shared_ptr<std::vector<std::string>> feedback = std::make_shared<std::vector<std::string>>();
};

TEST_F(ScreenshotFoldersTest, TellsTheWindowWhereThePictureWentOrWhyNot) {
  fs::create_directories(temp / "home" / "Desktop");
  auto window = std::make_shared<FakeWindow>();
  runTask(takeWebPreviewScreenshot(window, "Acme Shop", writer));
  EXPECT_EQ(window->askedRatio, 2.0);
  // This test program has no clipboard, so the picture is saved but not copied.
  ASSERT_EQ(window->feedback->size(), 1u);
  EXPECT_THAT(window->feedback->front(), StartsWith("saved Desktop Acme Shop-Preview-"));

  window->feedback->clear();
  // The window is shown the error's message without its code.
  window->captureError = Error("web_preview_not_ready",
                               "The web preview must finish loading before capture.");
  runTask(takeWebPreviewScreenshot(window, "Acme Shop", writer));
  EXPECT_THAT(*window->feedback,
              ElementsAre("failed The web preview must finish loading before capture."));

  window->feedback->clear();
  window->captureError.reset();
  // Pictures and support are blocked, while Desktop exists and receives a spoiled file. Desktop is
  // thus the one folder that took a file, and the message names it.
  blockFolder(temp / "home" / "Pictures");
  blockFolder(temp / "support");
  runTask(takeWebPreviewScreenshot(
      window, "Acme Shop",
      std::make_shared<SpoilingWriter>(std::vector<std::string>{(temp / "home").string()})));
  EXPECT_THAT(*window->feedback, ElementsAre("failed The screenshot could not be saved to Desktop."));

  window->feedback->clear();
  // The capture itself would succeed here, so the failure comes from the window no longer being
  // current. It is still told, because the object is alive.
  window->current = false;
  runTask(takeWebPreviewScreenshot(window, "Acme Shop", writer));
  EXPECT_THAT(*window->feedback, ElementsAre("failed The Preview window is no longer available."));
}

TEST_F(ScreenshotFoldersTest, AWindowClosedWhileSavingGetsNoFeedback) {
  fs::create_directories(temp / "home" / "Desktop");
  auto window = std::make_shared<FakeWindow>();
  const std::shared_ptr<std::vector<std::string>> feedback = window->feedback;
  // QCoro tasks start at once, and this capture finishes without waiting, so the call has gone
  // past the capture by the time it returns. Dropping the window before this line would test
  // something else.
  QCoro::Task<void> task = takeWebPreviewScreenshot(window, "Shop", writer);
  window.reset();  // the save is already under way off the GUI thread
  runTask(std::move(task));
  // Neither a success nor a failure is reported. The list can be read here because the test holds
  // its own reference to it.
  EXPECT_TRUE(feedback->empty());
  // The file itself is still written: only the feedback is dropped.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "home" / "Desktop"),
                          fs::directory_iterator()),
            1);
}

}  // namespace web_preview_screenshot_test
}  // namespace trevix::test
