#pragma once

// The state of one in-app preview page (the panel's phone, the fullscreen preview, the design
// resource stage): it navigates its surface, probes the page until it answers ready (every
// 250 ms, only while loading, shown and the application active), fails a navigation after 60 s
// with a retry, asks its owner once for a fresh address to recover an unavailable page, keeps a
// loaded page while hidden and refreshes it when shown again, and suspends the page while the
// application is inactive. Answers that arrive after a newer navigation or recovery are dropped
// by generation. Its view makes the surface it asks for (native when the host program has the
// preview browser view, else the embedded web view) and reports the surface's events here.
//
// Lifetime: held by std::shared_ptr (create) by its view adapter, which disposes it when the view
// goes. Timers, probes, recoveries and refreshes hold a weak guard and end quietly once it is
// disposed. Runs on the UI event loop.

#include "base/async/stream.h"
#include "base/clock.h"
#include "preview/pages/preview_viewport_script.h"
#include "quilm/theme/app_theme_data.h"

#include <qcoro/qcorotask.h>

#include <QtCore/qnamespace.h>
#include <QtGui/QColor>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class PreviewBrowserSurface;

// Never shown; only `recoveryFailed` changes what a later resume does.
enum class PreviewBrowserFailureKind { pageUnavailable, takingLonger, recoveryFailed };

// What the owner sets on every build.
struct BrowserProperties {
  std::string url;
  double cornerRadius = 0;
  bool interactive = false;
  std::optional<bool> visible{};
  std::optional<std::string> loadingPhase{};
  std::optional<PreviewEdgeInsets> safeAreaInsets{};
  std::optional<PreviewEdgeInsets> viewInsets{};

  bool isVisible() const { return visible.value_or(interactive); }
};

// How the owner listens; each is optional.
struct BrowserCallbacks {
  std::function<void()> onDismiss{};
  // A fresh preview address, asked when the page is unavailable and when a kept page shows again.
  std::function<QCoro::Task<std::string>()> onRecover{};
  std::function<void()> onPageReady{};
  // With it the owner draws its own loading surface.
  std::function<void(bool)> onLoadingChanged{};
};

class BrowserState : public std::enable_shared_from_this<BrowserState> {
 public:
  static constexpr Duration kReadinessInterval = std::chrono::milliseconds(250);
  static constexpr Duration kNavigationTimeout = std::chrono::seconds(60);

  struct Services {
    Clock* clock = nullptr;
    // Whether the host program has the native preview browser view; false counts as missing.
    std::function<QCoro::Task<bool>()> nativeAvailable{};
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    // The view rebuilds from the readers below.
    std::function<void()> changed{};
    // The resolved text that stands for every failure the page itself reports.
    std::string recoverableError = "Preview could not finish loading";
  };

  static std::shared_ptr<BrowserState> create(Services services, BrowserProperties properties,
                                              BrowserCallbacks callbacks);
  ~BrowserState();

  // Listens to the application, begins the first navigation and configures the surface.
  void start();
  // The owner's rebuild with changed properties.
  void update(BrowserProperties properties, BrowserCallbacks callbacks);
  // The theme and the nearest loading palette's accent, on the first build and each change.
  void setTheme(AppThemeDataPtr theme, std::optional<QColor> accent);
  // The view made the surface this state asks for (usesNativeSurface or wantsEmbeddedView).
  void attachSurface(std::shared_ptr<PreviewBrowserSurface> surface);
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // The surface's events. `url` is absent when the view reported none.
  void reportStarted(std::optional<std::string> url);
  void reportFinished(std::optional<std::string> url);
  void reportFailed(std::optional<std::string> message);
  // The embedded view's HTTP error response for the request at `requestUrl`.
  void reportHttpError(int status, std::optional<std::string> requestUrl);
  // The embedded view's load progress: the startup script runs again.
  void reportProgress();
  // "ready" from the page's readiness channel (or the native view's "pageReady").
  void reportReadiness(const std::string& message);
  // A message of the page's dismiss channel, or the native view's "close" (`message` absent).
  void reportDismiss(std::optional<std::string> message);
  // The overlay's retry button.
  void retry();

  // Readers for the view.
  const BrowserProperties& properties() const { return m_properties; }
  bool usesNativeSurface() const { return m_usesNativeSurface; }
  bool wantsEmbeddedView() const { return m_embeddedWanted; }
  bool hasSurface() const { return m_surface != nullptr; }
  bool loading() const { return m_loading; }
  bool recovering() const { return m_recovering; }
  bool suspended() const { return m_suspended; }
  const std::optional<std::string>& failureMessage() const { return m_failureMessage; }
  std::optional<PreviewBrowserFailureKind> failureKind() const { return m_failureKind; }
  const std::string& activeNavigationUrl() const { return m_activeNavigationUrl; }
  // The browser's own loading layer (never with an owner's loading callback).
  bool showsLoadingLayer() const;
  // The failure layer's failure, when one shows.
  std::optional<std::string> shownFailure() const;
  // The native view is keyed by this: a change of origin makes a new view.
  std::string surfaceKey() const;
  // The native view's persistent profile: the address's "ostrelPreviewProfile", else its origin.
  std::string profile() const;
  std::string startupScript() const;
  // The embedded view's capture requests: granted only while interactive, for the camera and the
  // microphone alone.
  bool allowsCapture(const std::vector<std::string>& resources) const;

  // Scheme, host, port, path (empty as "/") and query equal; the fragment is ignored.
  static bool matchesNavigation(const std::string& reported, const std::string& active);
  // "rgb(r, g, b)"; alpha is ignored.
  static std::string colorToCssRgb(const QColor& color);

 private:
  BrowserState(Services services, BrowserProperties properties, BrowserCallbacks callbacks);

  bool active() const { return m_properties.isVisible() && !m_suspended; }
  void rebuild();
  void tellLoading(bool loading);
  void cancelTimers();
  void listenToLifecycle();
  void suspendSurface();
  void resumeAfterSuspension();
  void beginNavigation(const std::string& url, bool notify = true);
  void armNavigationTimeout();
  void finishDocument();
  void scheduleReadinessCheck();
  void completeNavigation();
  void failNavigation(const std::string& message, bool timedOut = false);
  void showPageFailure(PreviewBrowserFailureKind kind);
  void resumeSurface();
  void applyBrowserBackground(const QColor& color);
  void applyPageBackground();
  void runJavaScript(std::string script);
  void afterFrame(std::function<void(BrowserState&)> step);
  std::string themedUri(const std::string& url) const;
  std::string recoveryFailureMessage(const std::exception_ptr& error) const;

  QCoro::Task<void> configure(std::optional<std::string> address);
  QCoro::Task<void> loadRequest(std::string url);
  QCoro::Task<void> waitForPage(bool allowStartupSurface = false);
  QCoro::Task<void> recoverUnavailablePage();
  QCoro::Task<void> resumeRetainedPage();
  QCoro::Task<void> prepareRetainedPage();
  QCoro::Task<void> resumeFailedPage(bool force);
  QCoro::Task<void> runScript(std::string script);
  void startLoad(std::string url);

  Services m_services;
  BrowserProperties m_properties;
  BrowserCallbacks m_callbacks;
  AppThemeDataPtr m_theme;
  std::optional<QColor> m_accent;
  std::shared_ptr<PreviewBrowserSurface> m_surface;
  bool m_usesNativeSurface = false;
  bool m_embeddedWanted = false;
  std::optional<std::string> m_configureAddress;
  bool m_loading = true;
  std::uint64_t m_navigationGeneration = 0;
  std::optional<std::string> m_failureMessage;
  std::optional<PreviewBrowserFailureKind> m_failureKind;
  bool m_documentFinished = false;
  bool m_navigationFailed = false;
  std::optional<QColor> m_pageBackground;
  std::unique_ptr<Timer> m_readinessTimer;
  std::unique_ptr<Timer> m_navigationTimer;
  std::vector<std::unique_ptr<Timer>> m_frameSteps;
  std::string m_activeNavigationUrl;
  bool m_recovering = false;
  bool m_recoveryAttempted = false;
  std::uint64_t m_recoveryGeneration = 0;
  std::optional<StreamSubscription> m_lifecycle;
  std::uint64_t m_retainedPreparation = 0;  // 0: none pending
  std::uint64_t m_retainedPreparations = 0;
  bool m_suspended = false;
  bool m_resumingFailedPage = false;
  bool m_disposed = false;
};

}  // namespace trevix
