#pragma once

// The preview browser's view factory on the main engine: one PreviewBrowserView per embedded
// view the library asks for, registered with the engine's platform views under
// "velmora/preview-browser"; and the program's desktop opener and camera consent.
//
// Lifetime: owned by the main window and dropped before its engine; its views go with it. The
// engine, clock and hub outlive it. GUI thread only.

#include "browser/preview_browser_view.h"

#include "base/async/future.h"

#include <QtCore/QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QQmlEngine;
class QQuickWindow;

namespace trevix {

class Clock;

class PreviewBrowserViews {
 public:
  static constexpr const char* kViewType = "velmora/preview-browser";

  struct Services {
    QQmlEngine* engine = nullptr;
    Clock* clock = nullptr;
    std::shared_ptr<ChannelHub> hub;
    std::shared_ptr<PreviewUrlOpener> opener;
    std::shared_ptr<PreviewCameraConsent> camera;
  };

  explicit PreviewBrowserViews(Services services);
  ~PreviewBrowserViews();
  PreviewBrowserViews(const PreviewBrowserViews&) = delete;
  PreviewBrowserViews& operator=(const PreviewBrowserViews&) = delete;

  std::shared_ptr<PreviewBrowserView> view(std::int64_t viewId) const;
  std::size_t count() const { return m_views.size(); }

 private:
  Services m_services;
  std::unique_ptr<WebProfiles> m_profiles;
  std::map<std::int64_t, std::shared_ptr<PreviewBrowserView>> m_views;
};

// Hands addresses to the desktop's browser, mail or phone program.
class DesktopUrlOpener final : public PreviewUrlOpener {
 public:
  void open(const QUrl& url) override;
};

// The camera's authorisation on this desktop: denied without a video device, else the user's
// answer for the origin, asked once in a dialog over the window (however many views ask
// meanwhile) and kept while the program runs.
class DialogCameraConsent final : public PreviewCameraConsent {
 public:
  DialogCameraConsent(QQmlEngine& engine, std::function<QQuickWindow*()> window);
  bool hasVideoDevice() const override;
  std::optional<bool> answerFor(const std::string& origin) const override;
  QCoro::Task<bool> ask(std::string origin) override;

 private:
  QQmlEngine& m_engine;
  std::function<QQuickWindow*()> m_window;
  std::map<std::string, bool> m_answers;
  std::map<std::string, Future<bool>> m_asking;
};

}  // namespace trevix
