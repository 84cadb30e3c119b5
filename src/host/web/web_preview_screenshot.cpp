/*
 * Captures a preview window as PNG, copies the picture to the clipboard and saves it to the first
 * folder where the file can be written and read back intact. The coroutine at the end drives this:
 * capture, copy on the application's thread, save as blocking work, then feedback to the window.
 * It holds the window weakly across each wait and has to lock it again afterwards. File writing
 * goes through ScreenshotFileWriter, so the folder search does not depend on how bytes reach the
 * disk.
 */
#include "web/web_preview_screenshot.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "platform/paths/rivu_managed_paths.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

namespace trevix {

namespace {

// Both limits apply, the first in code points and the second in UTF-8 bytes: 80 characters of
// three bytes would take 240, so only 60 are kept. With a 13-digit time and an 8-character suffix,
// the file name adds 35 bytes, giving at most 215, below the 255 that common file systems allow.
constexpr std::size_t kSafeNameCharacters = 80;
constexpr std::size_t kSafeNameBytes = 180;
constexpr const char* kUnavailableCode = "web_preview_screenshot_folder_unavailable";

// Slash and colon are path separators on one system or another; line breaks and control
// characters, including DEL and the range up to U+009F, would garble a file name.
bool separatesScreenshotName(char32_t c) {
  if (c == U'/' || c == U':' || c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029) {
    return true;
  }
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

std::size_t screenshotUtf8Length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

void printScreenshotLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  // Output to a pipe or file is buffered in blocks, so without the flush the line could show up
  // much later.
  std::fflush(stdout);
}

// The pointer must not be null, as rethrowing a null one is undefined; the coroutine calls this
// only after a save that threw.
std::string screenshotErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (...) {
    return describeException(error);
  }
}

// The application-support base: an absolute override, else the platform's own location. A
// relative or blank override is ignored, as the managed roots refuse it elsewhere.
std::optional<QString> screenshotSupportBase() {
  const std::optional<std::string> override =
      hostEnvironmentVariable("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY");
  if (override && !override->empty() && override->front() == '/') {
    return QString::fromStdString(*override);
  }
  // When the managed paths cannot be worked out, the answer is none and the folder list simply
  // goes without this candidate.
  try {
    RivuManagedPathPolicy::Inputs inputs;
    inputs.homeDirectory = hostEnvironmentVariable("HOME").value_or(std::string());
    inputs.systemTemporaryDirectory = systemTemporaryDirectory();
    // Only the durable folder is read; the launch's scratch names are placeholders.
    inputs.hostId = "screenshot";
    inputs.sessionId = "screenshot";
    inputs.xdgDataHome = hostEnvironmentVariable("XDG_DATA_HOME");
    inputs.xdgCacheHome = hostEnvironmentVariable("XDG_CACHE_HOME");
    return QString::fromStdString(
        RivuManagedPathPolicy::resolveXdg(inputs).applicationSupportDirectory);
  } catch (const Error&) {
    return std::nullopt;
  }
}

class SavingScreenshotFileWriter final : public ScreenshotFileWriter {
 public:
  void write(const QString& path, const QByteArray& bytes) const override {
    // QSaveFile writes to a temporary file and puts it in place on commit, so a full disk or a
    // short write leaves no partial picture under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
      throw Error("web_preview_screenshot_write_failed",
                  "Could not write " + path.toStdString() + ": " +
                      file.errorString().toStdString());
    }
  }
};

}  // namespace

std::shared_ptr<const ScreenshotFileWriter> savingScreenshotFileWriter() {
  return std::make_shared<const SavingScreenshotFileWriter>();
}

// Splits the trimmed name at separators and joins the non-empty pieces with "-": "/A/B::C" becomes
// "A-B-C". Blanks inside are kept, so "A / B" becomes "A - B". Working in code points means the
// cuts below cannot split a character's UTF-8 bytes.
std::string screenshotSafeName(std::string_view projectName) {
  const std::u32string characters =
      QString::fromUtf8(projectName.data(), static_cast<qsizetype>(projectName.size()))
          .trimmed()
          .toStdU32String();
  std::u32string joined;
  std::u32string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined.push_back(U'-');
    joined += piece;
    piece.clear();
  };
  for (const char32_t c : characters) {
    if (separatesScreenshotName(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  // Covers an empty name as well as one made of separators only.
  if (joined.empty()) return "Project";
  if (joined.size() > kSafeNameCharacters) joined.resize(kSafeNameCharacters);
  std::size_t bytes = 0;
  std::size_t kept = 0;
  for (const char32_t c : joined) {
    if (bytes + screenshotUtf8Length(c) > kSafeNameBytes) break;
    bytes += screenshotUtf8Length(c);
    ++kept;
  }
  joined.resize(kept);
  return QString::fromStdU32String(joined).toStdString();
}

// "Shop/Web" at 1700000000000 with the suffix "1A2B3C4D" gives
// "Shop-Web-Preview-1700000000000-1A2B3C4D.png".
std::string screenshotFileName(std::string_view projectName, std::int64_t millisecondsSinceEpoch,
                               std::string_view uniqueSuffix) {
  return screenshotSafeName(projectName) + "-Preview-" + std::to_string(millisecondsSinceEpoch) +
         "-" + std::string(uniqueSuffix) + ".png";
}

// The order is the order of preference, since writeVerifiedScreenshot stops at the first folder
// that works. The desktop is not created when missing; the write there then fails and the next
// folder is tried.
std::vector<ScreenshotFolderCandidate> screenshotFolderCandidates() {
  std::vector<ScreenshotFolderCandidate> candidates;
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (!desktop.isEmpty()) candidates.push_back({desktop, "Desktop", false});
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!pictures.isEmpty()) {
    candidates.push_back({pictures + QStringLiteral("/Trevix Rivu Screenshots"),
                          "Pictures/Trevix Rivu Screenshots", true});
  }
  if (const std::optional<QString> support = screenshotSupportBase()) {
    candidates.push_back({*support + QStringLiteral("/Screenshots"), "Trevix Rivu/Screenshots", true});
  }
  return candidates;
}

SavedScreenshot writeVerifiedScreenshot(const QByteArray& png, std::string_view projectName,
                                        const ScreenshotFileWriter& writer) {
  // The random suffix keeps two screenshots of one project taken in the same millisecond from
  // sharing a name.
  const std::string suffix =
      QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper().toStdString();
  const std::string fileName =
      screenshotFileName(projectName, QDateTime::currentMSecsSinceEpoch(), suffix);
  const std::vector<ScreenshotFolderCandidate> candidates = screenshotFolderCandidates();
  // Starting with an error means the rethrow at the end has something to throw even when there are
  // no candidates. Each failure replaces the one before, so the caller sees the last folder's
  // reason.
  std::exception_ptr lastError = std::make_exception_ptr(
      Error(kUnavailableCode, "No writable screenshot folder is available."));
  for (const ScreenshotFolderCandidate& candidate : candidates) {
    if (candidate.createWhenMissing && !QDir().mkpath(candidate.folder)) {
      lastError = std::make_exception_ptr(Error(
          kUnavailableCode, "Could not create the folder " + candidate.folder.toStdString() + "."));
      continue;
    }
    const QString path = QDir(candidate.folder).filePath(QString::fromStdString(fileName));
    try {
      writer.write(path, png);
    } catch (...) {
      lastError = std::current_exception();
      continue;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      lastError = std::make_exception_ptr(
          Error("web_preview_screenshot_read_failed",
                "Could not read back " + path.toStdString() + ": " +
                    file.errorString().toStdString()));
      continue;
    }
    const QByteArray readBack = file.readAll();
    // Equal bytes prove the write, and decoding proves the picture: an empty capture would read
    // back equal but is refused here.
    if (readBack == png && !QImage::fromData(readBack).isNull()) {
      printScreenshotLine("Trevix Rivu Preview screenshot saved and verified: " + path.toStdString());
      return SavedScreenshot{path, fileName, candidate.label};
    }
    // The rejected file stays: it may be all the user gets of this picture.
    lastError = std::make_exception_ptr(
        Error("web_preview_screenshot_verification_failed",
              "The saved screenshot did not contain the captured PNG."));
  }
  std::rethrow_exception(lastError);
}

// The clipboard belongs to the GUI thread, so a call from another thread, or without a GUI
// application, answers false. The picture is decoded before the clipboard is cleared, which keeps
// the old contents when the PNG is bad. Reading the clipboard back decides the answer.
bool copyScreenshotToClipboard(const QByteArray& png) {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (application == nullptr || QThread::currentThread() != application->thread()) return false;
  const QImage image = QImage::fromData(png);
  if (image.isNull()) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setImage(image);
  const QMimeData* data = clipboard->mimeData();
  return data != nullptr && data->hasImage();
}

// The parameters are taken by value because the coroutine goes on after its caller has returned,
// when references could dangle.
QCoro::Task<void> takeWebPreviewScreenshot(std::weak_ptr<WebPreviewScreenshotSource> source,
                                           std::string projectName,
                                           std::shared_ptr<const ScreenshotFileWriter> writer) {
  std::shared_ptr<WebPreviewScreenshotSource> window = source.lock();
  if (!window) co_return;
  if (!window->isCurrentWindow()) {
    window->showScreenshotFailed("The Preview window is no longer available.");
    co_return;
  }
  QCoro::Task<QByteArray> capture = window->captureScreenshotPng(window->screenshotPixelRatio());
  // Dropping the strong reference before the wait keeps this coroutine from holding a closed
  // window alive; the same is done before the save.
  window.reset();
  QByteArray png;
  // The failure is only noted here, since the window must be locked again before it can be told.
  std::optional<std::string> captureFailure;
  try {
    png = co_await std::move(capture);
  } catch (const Error& e) {
    captureFailure = e.message().empty() ? "The Preview screenshot could not be captured."
                                         : e.message();
  } catch (...) {
    captureFailure = "The Preview screenshot could not be captured.";
  }
  window = source.lock();
  if (!window) co_return;
  if (captureFailure) {
    window->showScreenshotFailed(*captureFailure);
    co_return;
  }
  // A failed copy does not stop the save; the feedback only says it was not copied.
  const bool copied = copyScreenshotToClipboard(png);
  window.reset();
  std::optional<SavedScreenshot> saved;
  std::exception_ptr saveFailure;
  try {
    // The lambda owns copies of all it needs, so the save finishes even if the window goes away
    // meanwhile.
    saved = co_await runBlocking([png, projectName, writer] {
      return writeVerifiedScreenshot(png, projectName, *writer);
    });
  } catch (...) {
    saveFailure = std::current_exception();
  }
  window = source.lock();
  // A window that was closed or replaced during the save gets no feedback, but a file already
  // saved stays.
  if (!window || !window->isCurrentWindow()) co_return;
  if (saved) {
    window->showScreenshotSaved(saved->fileName, saved->folderLabel, copied);
  } else {
    window->showScreenshotFailed("The screenshot could not be saved to Desktop.");
    printScreenshotLine("Trevix Rivu Preview screenshot save failed: " + screenshotErrorText(saveFailure));
  }
}

}  // namespace trevix
