#pragma once

// A small layer over Qt WebEngine's Quick view, shared by the program's web windows:
//  - one browser profile per storage name, made before its first load and never twice
//    (WebProfiles); loading an address again bypasses the cache;
//  - a page's scripts joined into one script run at document creation in the main frame only;
//  - page-side message handlers, window.webkit.messageHandlers.<name>.postMessage(body), carried
//    over Qt WebChannel to the view's listener. Each view's shim holds a random token that only
//    its main frame's script knows, so frames of other origins cannot post;
//  - a load number per navigation, set when it starts, so that the end of a load a newer one
//    superseded is told apart;
//  - script evaluation wrapped so that a thrown error comes back as an error.
//
// Lifetime: WebProfiles outlives every view made with it; a WebPageView owns its item, which
// the caller parents into a window. GUI thread only.

#include "base/time.h"
#include "base/value_fwd.h"
#include "host/webengine/web_page_receiver.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QQmlComponent;
class QQmlEngine;
class QQmlWebChannel;
class QQuickItem;
class QQuickWebEngineProfile;

namespace trevix {

class Clock;
class Timer;
class WebPageView;

class WebProfiles {
 public:
  // The clock bounds each load's wait for an answer.
  WebProfiles(QQmlEngine& engine, Clock& clock);
  ~WebProfiles();
  WebProfiles(const WebProfiles&) = delete;
  WebProfiles& operator=(const WebProfiles&) = delete;

  // The persistent profile of the storage name, without an HTTP cache so that every load reads
  // the served build afresh.
  QQuickWebEngineProfile* profile(const std::string& storageName);
  QQmlEngine& engine() const { return m_engine; }
  Clock& clock() const { return m_clock; }
  // The view's QML type, made once.
  QQmlComponent& viewComponent();
  std::size_t count() const { return m_profiles.size(); }

 private:
  QQmlEngine& m_engine;
  Clock& m_clock;
  std::unique_ptr<QObject> m_owner;
  std::unique_ptr<QQmlComponent> m_viewComponent;
  std::map<std::string, QQuickWebEngineProfile*> m_profiles;
};

struct WebPageEnd {
  bool succeeded = false;
  bool aborted = false;
  bool superseded = false;
  bool refused = false;  // the navigation the view's navigation check refused
  std::string errorDescription;
};

struct WebPageCallbacks {
  // Main-frame navigations and new-window requests; false refuses. Sub-frames go anywhere.
  std::function<bool(const std::string& url)> allowNavigation;
  std::function<void(const WebPageEnd& end)> loadEnded;
  std::function<void()> processTerminated;
  std::function<void(const std::string& handler, const Value& body)> message;
  // Optional, for views that decide more than the origin. With it, every navigation (sub-frames
  // too) is asked here instead of allowNavigation.
  std::function<bool(const QUrl& url, bool mainFrame, bool linkActivated)> navigationPolicy;
  // With it, new-window requests come here instead of allowNavigation; no window is ever made.
  std::function<void(const QUrl& url, bool userInitiated)> newWindow;
  // A main-frame load begins; not for the navigations that were refused.
  std::function<void(const QUrl& url)> loadStarted;
  // A capture request ("camera", "microphone", "cameraAndMicrophone" or "other"), answered
  // through answerPermission. Without it every request is denied.
  std::function<void(const QUrl& origin, int feature, const std::string& kind)> permission;
};

class WebPageView final : public WebPageTarget {
 public:
  struct Setup {
    std::string storageName;
    std::vector<std::string> scripts;
    std::vector<std::string> messageHandlers;
    // Scripts may request windows (window.open); the requests reach newWindow, and no window is
    // ever made. Off, the engine refuses them before anyone is asked.
    bool asksWindowRequests = false;
  };

  WebPageView(WebProfiles& profiles, const Setup& setup, WebPageCallbacks callbacks);
  ~WebPageView() override;
  WebPageView(const WebPageView&) = delete;
  WebPageView& operator=(const WebPageView&) = delete;

  QQuickItem* item() const;
  // Loads the address; a load without an end after `timeout` is stopped and fails.
  void load(const std::string& url, Duration timeout);
  void stop();
  // Runs one JavaScript expression in the main frame.
  using Evaluated = std::function<void(const Value& value, const std::optional<std::string>& error)>;
  void evaluate(const std::string& expression, Evaluated done);
  // Nothing is reported any more.
  void clearCallbacks();
  void reload();
  void setZoom(double zoom);
  QUrl currentUrl() const;
  void answerPermission(const QUrl& origin, int feature, bool granted);
  std::uint64_t loadNumber() const { return m_loadNumber; }

  // From the view's QML side and its shim.
  bool navigationRequested(const QUrl& url, bool mainFrame, bool linkActivated) override;
  void newWindowRequested(const QUrl& url, bool userInitiated) override;
  void permissionRequested(const QUrl& origin, int feature, const QString& kind) override;
  void loadingChanged(int status, int errorCode, const QString& errorString,
                      const QUrl& url) override;
  void renderProcessTerminated() override;
  void evaluated(int serial, const QVariant& result) override;
  void posted(const QString& token, const QString& handler, const QVariant& body) override;

 private:
  void navigate(const QUrl& address);
  void loadTimedOut();

  WebPageCallbacks m_callbacks;
  QString m_token;
  std::unique_ptr<WebPageReceiver> m_receiver;
  std::unique_ptr<WebPageBridge> m_bridge;
  std::unique_ptr<QQuickItem> m_item;
  std::unique_ptr<QQmlWebChannel> m_channel;
  std::unique_ptr<Timer> m_loadTimer;
  QMetaObject::Connection m_exposure;
  std::uint64_t m_loadNumber = 0;
  struct OpenLoad {
    std::uint64_t number;
    QUrl url;
  };
  std::deque<OpenLoad> m_openLoads;
  // Addresses whose navigation was refused, until their load's end is reported.
  std::set<QUrl> m_refusedUrls;
  int m_nextEvaluation = 0;
  std::map<int, Evaluated> m_evaluations;
  WebProfiles& m_profiles;
};

// Converts what the engine hands back (QVariant of JSON kinds) to a Value.
Value valueOfVariant(const QVariant& variant);

}  // namespace trevix
