#pragma once

// The web preview windows: each shows one surface of a project, served by the library on a
// loopback address, in a title-less window of its own. The service answers the channel
// "velmora/web_preview_window_service": open (answered once the page has loaded or failed),
// configure, reload, fail, close, closeAll, describe and capture; and it follows every page it
// made, keeping it on the origin it was opened with and recording each way it fails. Each
// window's screenshot button captures its page and saves it (web_preview_screenshot).
//
// Lifetime: one per process, owned by the delegate's composition; its channel handler, its
// timers and its pages' callbacks hold it and each record weakly. The clock and the window
// factory outlive it. GUI thread only.

#include "app/native_services.h"
#include "web/web_preview_identity.h"

#include "base/async/future.h"
#include "base/time.h"
#include "base/value_fwd.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChannelError;
class ChannelHub;
class ScreenshotFileWriter;
class Clock;
class PreviewStartupWindows;
class PreviewWindowFactory;

// Scheme and host compared lower-cased as text, and the ports with 80 and 443 filled in; path,
// query, fragment and credentials do not count.
bool isSameWebOrigin(const std::string& url, const std::string& base);

class WebPreviewWindows final : public WebPreviewWindowService,
                                public std::enable_shared_from_this<WebPreviewWindows> {
 public:
  static constexpr const char* kChannel = "velmora/web_preview_window_service";

  struct Record;

  // A capture that the window has not answered within this fails.
  static constexpr Duration kCaptureTimeout = std::chrono::seconds(15);

  // `writer` saves the screenshots; the program's writes with QSaveFile.
  static std::shared_ptr<WebPreviewWindows> create(
      Clock& clock, std::shared_ptr<PreviewWindowFactory> windows,
      std::shared_ptr<PreviewStartupWindows> startup,
      std::shared_ptr<const ScreenshotFileWriter> writer = nullptr);
  ~WebPreviewWindows() override;

  void registerOn(const std::shared_ptr<ChannelHub>& channels) override;
  void shutdown() override;
  void closeAllRecords(const std::string& reason) override;
  // The number of windows closed, in ascending order of their window keys.
  std::size_t closeAll(const std::string& reason);

  std::size_t recordCount() const { return m_records.size(); }

 private:
  struct Answer;
  class PageEvents;
  class Screenshots;

  WebPreviewWindows(Clock& clock, std::shared_ptr<PreviewWindowFactory> windows,
                    std::shared_ptr<PreviewStartupWindows> startup,
                    std::shared_ptr<const ScreenshotFileWriter> writer);

  void dispatch(const std::string& method, const Value& arguments, Answer& answer);
  void open(const Value& arguments, Answer& answer);
  struct OpenedAs {
    std::optional<std::string> startupKey;
    std::optional<std::string> icon;
    std::string projectName;
  };
  void openNew(const std::shared_ptr<Record>& record, const Value& arguments, Answer& answer,
               const OpenedAs& opened);
  Value configure(const Value& arguments);
  void reload(const Value& arguments, Answer& answer);
  Value fail(const Value& arguments);
  Value close(const Value& arguments);
  Value closeInstance(const Value& arguments);
  void capture(const Value& arguments, Answer& answer);
  void beginCapture(const std::shared_ptr<Record>& record, double pixelRatio,
                    const Completer<Value>& answer);
  void applyDeclaredViewport(Record& record);
  void grabWhenPainted(const std::shared_ptr<Record>& record, const std::string& captureId,
                       double pixelRatio, Instant giveUp);
  void grab(const std::shared_ptr<Record>& record, const std::string& captureId,
            double pixelRatio);
  void completeCapture(Record& record, const std::string& captureId, Value png,
                       std::exception_ptr error);

  std::shared_ptr<Record> findRecord(const Value& arguments) const;
  bool isCurrent(const Record& record) const;
  void beginNavigation(const std::shared_ptr<Record>& record, Answer& answer);
  void startLoad(Record& record);
  void finishNavigation(Record& record, const std::optional<ChannelError>& error);
  void closeRecord(Record& record, const std::string& message);
  void failLoad(Record& record, const char* code, const std::string& sentence, bool keepsLoadedAt);
  Value descriptionOf(const Record& record) const;

  // What a page reports, for the record it belongs to.
  bool allowNavigation(Record& record, const std::string& url);
  void loadFinished(Record& record, bool succeeded, bool ignoredAbort,
                    const std::string& errorDescription);
  void processTerminated(Record& record);
  void pageError(Record& record, const Value& body);
  void markPageLoaded(Record& record);
  void startFirstFrameWait(const std::shared_ptr<Record>& record);
  void probeFirstFrame(const std::shared_ptr<Record>& record, const std::string& probeId,
                       Instant deadline);
  void navigationTimedOut(Record& record);

  Clock& m_clock;
  std::shared_ptr<PreviewWindowFactory> m_windows;
  std::shared_ptr<PreviewStartupWindows> m_startup;
  std::shared_ptr<const ScreenshotFileWriter> m_screenshotWriter;
  std::weak_ptr<ChannelHub> m_channels;
  bool m_registered = false;
  bool m_shutDown = false;
  std::map<std::string, std::shared_ptr<Record>> m_records;
};

}  // namespace trevix
