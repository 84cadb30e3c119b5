#pragma once

// One embedded preview browser: the web view that the library places in its own screens (the
// Preview tab, fullscreen, the design resource), made by PreviewBrowserViews for one embedded
// view. It answers the library's controller on "velmora/preview-browser/<id>" (load, evaluate,
// photoAccessEnabled, pageZoom, dispose) and tells it started, finished, failed, close and
// pageReady. It loads http and https only, keeps its profile's website data, keeps the page on
// its origin (other origins go to the desktop's browser), recovers once from a crashed page
// process, and hosts the page bridge: the dismiss and readiness globals, the library's page
// script and the camera permission bridge.
//
// Lifetime: owned by the factory until the library disposes the view or the factory goes; the
// channel handler, the web view's callbacks and the camera prompts hold it weakly. The profiles,
// the opener and the camera consent outlive it. GUI thread only.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QUrl>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QQuickItem;

namespace trevix {

class ChannelHub;
class WebPageView;
class WebProfiles;

// The desktop's URL opener (QDesktopServices in the program).
class PreviewUrlOpener {
 public:
  virtual ~PreviewUrlOpener() = default;
  virtual void open(const QUrl& url) = 0;
};

// The camera's authorisation, which is the program's own: the user's answer per origin, asked
// once.
class PreviewCameraConsent {
 public:
  virtual ~PreviewCameraConsent() = default;
  virtual bool hasVideoDevice() const = 0;
  virtual std::optional<bool> answerFor(const std::string& origin) const = 0;
  // Asks the user for the origin and records the answer.
  virtual QCoro::Task<bool> ask(std::string origin) = 0;
};

class PreviewBrowserView : public std::enable_shared_from_this<PreviewBrowserView> {
 public:
  static constexpr const char* kChannelPrefix = "velmora/preview-browser/";
  static constexpr const char* kStopped = "The Preview browser stopped.";

  struct Services {
    WebProfiles* profiles = nullptr;
    std::shared_ptr<ChannelHub> hub;
    std::shared_ptr<PreviewUrlOpener> opener;
    std::shared_ptr<PreviewCameraConsent> camera;
  };

  // `arguments` are the creation arguments ("profile", "script", "pageZoom"); anything that is
  // not a map counts as an empty one.
  static std::shared_ptr<PreviewBrowserView> create(Services services, std::int64_t viewId,
                                                    const Value& arguments);
  ~PreviewBrowserView();
  PreviewBrowserView(const PreviewBrowserView&) = delete;
  PreviewBrowserView& operator=(const PreviewBrowserView&) = delete;

  QQuickItem* item() const;
  const std::string& channelName() const { return m_channelName; }
  const std::string& storeId() const { return m_storeId; }
  bool isDisposed() const { return m_disposed; }

 private:
  PreviewBrowserView(Services services, std::int64_t viewId, const Value& arguments);
  void start(const Value& arguments);

  Value answer(std::string method, Value arguments);
  Value load(const Value& argument);
  QCoro::Task<Value> evaluate(std::string script);
  void send(std::string method, Value argument = nullptr) const;

  bool decideNavigation(const QUrl& url, bool mainFrame, bool linkActivated);
  void newWindow(const QUrl& url, bool userInitiated);
  void loadStarted();
  void loadEnded(bool succeeded, bool aborted, bool superseded, const std::string& description);
  void processTerminated();
  void message(const std::string& handler, const Value& body);
  // `answered`: the user's answer just given, which is not asked again.
  void mediaRequested(const QUrl& origin, int feature, const std::string& kind,
                      std::optional<bool> answered = std::nullopt);
  void cameraRequested(const Value& body);
  void reply(std::int64_t generation, const std::string& documentId, std::int64_t id,
             bool allowed);
  QCoro::Task<void> askCamera(std::string origin, std::int64_t generation, std::string documentId,
                              std::int64_t id);
  QCoro::Task<void> askMedia(std::string origin, QUrl requestOrigin, int feature);

  Services m_services;
  std::string m_channelName;
  std::string m_storeId;
  std::unique_ptr<WebPageView> m_page;
  bool m_recoveringProcess = false;
  std::optional<QUrl> m_mediaOrigin;
  bool m_mediaAccessEnabled = false;
  std::int64_t m_mediaGeneration = 0;
  bool m_cameraAuthorizationPending = false;
  bool m_disposed = false;
};

}  // namespace trevix
