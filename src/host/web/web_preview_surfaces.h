#pragma once

// What the web preview and startup window services drive of the toolkit: a title-less preview
// window with its framing content (device or desktop frame, toolbar, loading and failure card),
// and a web page inside it. The program's implementation sits over Qt Quick and Qt WebEngine
// (host/webengine); the services hold only these interfaces, so their rules run without a
// browser engine.
//
// Lifetime: a surface belongs to the record that holds it; a page to its web preview record. A
// page's listener must outlive the page or be cleared with detach(). GUI thread only.

#include "web/web_preview_arguments.h"
#include "web/web_preview_window_geometry.h"

#include "base/time.h"
#include "base/value_fwd.h"

#include <QtCore/QByteArray>
#include <QtCore/QSizeF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class WebPreviewPage;

class PreviewWindowSurface {
 public:
  virtual ~PreviewWindowSurface() = default;

  virtual void setPresentation(const std::string& presentation) = 0;
  // Keeps the old icon when none is given.
  virtual void applyProjectIdentity(const std::optional<std::string>& iconBytes,
                                    const std::string& projectName) = 0;
  // The phase's status text, unless the content shows a failure.
  virtual void showPhase(const std::string& phase) = 0;
  virtual void showLoading(const std::string& phase) = 0;
  virtual void showFailure(const std::string& message) = 0;
  virtual bool showsFailure() const = 0;
  virtual void revealContent() = 0;
  // How far the web content stays inside the device's screen (the host applies the safe area).
  virtual void setWebContentInsets(const WebPreviewSafeArea& insets) = 0;
  // Places the page in the device's screen below the loading card.
  virtual void attachWebContent(WebPreviewPage& page) = 0;
  virtual void setScreenshotHandler(std::function<void()> handler) = 0;
  virtual void showScreenshotSaved(const std::string& fileName, const std::string& folderLabel,
                                   bool copied) = 0;
  virtual void showScreenshotFailed(const std::string& message) = 0;

  // The window's device pixel ratio.
  virtual double devicePixelRatio() const = 0;
  // From now on the window keeps the content size it is given, even past its screen's edge.
  virtual void keepExactViewport() = 0;
  // The page as the window shows it, grabbed after the window's next frame at its own pixel
  // ratio and scaled smoothly to `pixelRatio` (the engine cannot draw at another one): the page
  // alone, or with the device's screen around it when the page has insets. Absent when nothing
  // could be drawn. `done` may never run (a window that never draws), and never runs once the
  // surface is gone.
  using CaptureResult = std::function<void(std::optional<QByteArray> png)>;
  virtual void capturePng(double pixelRatio, CaptureResult done) = 0;

  // The content size the window is given, kept on its screen unless it keeps an exact viewport.
  virtual void setContentSize(QSizeF size) = 0;
  // Brings the window to the front as the key window, activating the application when asked.
  virtual void raise(bool activateApplication) = 0;
  // Hides and closes the window; the will-close handler does not run for it.
  virtual void close() = 0;
  // Runs when the window closes any other way (its toolbar's close button, the desktop).
  virtual void setWillCloseHandler(std::function<void()> handler) = 0;
};

// The facts a page reports about the end of one load.
struct WebPageLoadEnd {
  bool succeeded = false;
  // Stopped before completing (ERR_ABORTED or a stop), rather than failing on its own.
  bool aborted = false;
  // A newer navigation of the same page had begun when this one ended.
  bool superseded = false;
  // The navigation that ended is one the listener refused.
  bool refusedByListener = false;
  std::string errorDescription;
};

class WebPageListener {
 public:
  virtual ~WebPageListener() = default;
  // Main-frame navigations, and requests without a target frame; sub-frames are never asked.
  // False refuses the navigation.
  virtual bool allowNavigation(const std::string& url) = 0;
  virtual void loadFinished(const WebPageLoadEnd& end) = 0;
  virtual void processTerminated() = 0;
  // A message that the main frame's scripts posted to a named handler.
  virtual void scriptMessage(const std::string& handler, const Value& body) = 0;
};

class WebPreviewPage {
 public:
  virtual ~WebPreviewPage() = default;
  // The page's current size, absent once its view is gone.
  virtual std::optional<QSizeF> viewportSize() const = 0;
  // Loads the address bypassing every cache, failing after `timeout` without an answer.
  virtual void load(const std::string& url, Duration timeout) = 0;
  virtual void stop() = 0;
  // Runs a script in the main frame; the callback gets its value, or the error it threw.
  using EvaluationResult = std::function<void(const Value& value, const std::optional<std::string>& error)>;
  virtual void evaluate(const std::string& script, EvaluationResult done) = 0;
  // Drops the listener; nothing more is reported.
  virtual void detach() = 0;
};

struct WebPageSetup {
  // One browser profile per storage name: cookies, storage and caches of one surface.
  std::string storageName;
  // Joined, in order, into one script that runs at document creation in the main frame only.
  std::vector<std::string> scripts;
  // Handlers whose messages reach the listener: window.webkit.messageHandlers.<name>.postMessage.
  std::vector<std::string> messageHandlers;
  QSizeF viewport;
};

struct PreviewWindowSetup {
  std::string presentation;
  std::string projectName;
  std::string surfaceName;
  std::string phase;
  std::optional<std::string> iconBytes;
  WindowSizing sizing;
  // Startup windows are centred; web preview windows placed by their own rule.
  bool centred = false;
};

class PreviewWindowFactory {
 public:
  virtual ~PreviewWindowFactory() = default;
  virtual std::shared_ptr<PreviewWindowSurface> newWindow(const PreviewWindowSetup& setup) = 0;
  virtual std::shared_ptr<WebPreviewPage> newPage(const WebPageSetup& setup,
                                                  WebPageListener& listener) = 0;
};

}  // namespace trevix
