#pragma once

// The web preview toolbar's screenshot: the picture a window captures is copied to the clipboard,
// saved as a PNG in the first writable of three folders, read back to verify it, and reported in
// the toolbar. The window feeds it through WebPreviewScreenshotSource.

#include <qcoro/qcorotask.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// What a web preview window offers its screenshot button. All calls are on the GUI thread.
class WebPreviewScreenshotSource {
 public:
  virtual ~WebPreviewScreenshotSource() = default;
  // False once the window was closed or replaced under its key.
  virtual bool isCurrentWindow() const = 0;
  // The window's device pixel ratio, 1.0 without a window.
  virtual double screenshotPixelRatio() const = 0;
  // The page's PNG as the window shows it; throws Error with the capture's code and message.
  virtual QCoro::Task<QByteArray> captureScreenshotPng(double pixelRatio) = 0;
  virtual void showScreenshotSaved(const std::string& fileName, const std::string& folderLabel,
                                   bool copied) = 0;
  virtual void showScreenshotFailed(const std::string& message) = 0;
};

// Writes a file atomically; throws Error on failure. Runs off the GUI thread.
class ScreenshotFileWriter {
 public:
  virtual ~ScreenshotFileWriter() = default;
  virtual void write(const QString& path, const QByteArray& bytes) const = 0;
};

// The writer the program uses: QSaveFile, so a failed write leaves no partial file.
std::shared_ptr<const ScreenshotFileWriter> savingScreenshotFileWriter();

struct ScreenshotFolderCandidate {
  QString folder;
  std::string label;
  bool createWhenMissing = false;
};

struct SavedScreenshot {
  QString path;
  std::string fileName;
  std::string folderLabel;
};

// The project name made safe for a file name: trimmed, split at separators, line ends and
// control characters, joined with "-", "Project" when nothing is left, at most 80 characters and
// 180 UTF-8 bytes (cut on a character boundary, so the whole name stays within 255 bytes).
std::string screenshotSafeName(std::string_view projectName);

// "<safe name>-Preview-<milliseconds>-<eight upper-case hex characters>.png".
std::string screenshotFileName(std::string_view projectName, std::int64_t millisecondsSinceEpoch,
                               std::string_view uniqueSuffix);

// Desktop, then Pictures/Trevix Rivu Screenshots, then the application's own Screenshots
// folder; reads the environment on each call and never touches the disk.
std::vector<ScreenshotFolderCandidate> screenshotFolderCandidates();

// Saves `png` into the first candidate that takes a written file whose read-back equals `png`
// and decodes as an image; throws the last candidate's Error when none does. Blocking: call it
// off the GUI thread.
SavedScreenshot writeVerifiedScreenshot(const QByteArray& png, std::string_view projectName,
                                        const ScreenshotFileWriter& writer);

// Puts the image on the clipboard; false when the bytes are no image or there is no clipboard.
bool copyScreenshotToClipboard(const QByteArray& png);

// The whole button press: capture, clipboard, save off the GUI thread, feedback. Holds the
// source weakly: a window closed meanwhile gets no feedback.
QCoro::Task<void> takeWebPreviewScreenshot(std::weak_ptr<WebPreviewScreenshotSource> source,
                                           std::string projectName,
                                           std::shared_ptr<const ScreenshotFileWriter> writer);

}  // namespace trevix
