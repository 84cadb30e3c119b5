#pragma once

// One in-app preview page for QML (Browser.qml): the browser's state (BrowserState) made by its
// owner with the owner's properties and callbacks, the embedded web view it asks for, the
// loading and failure layers, and the view's reports of the page's events.
//
// Lifetime: made by the owner's view model for one page (a new one per reload or address key)
// and deleted with it; it disposes its state, which ends its timers and probes. Runs on the UI
// event loop.

#include "preview/screens/browser_state.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>

namespace trevix {

class ChannelHub;
class PreviewBrowserController;
class PreviewWebViewSurface;
class StringResolver;

class PreviewBrowserModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString url READ url NOTIFY changed)
  Q_PROPERTY(double cornerRadius READ cornerRadius NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  // The embedded web view's bridge, once the state asks for it; null before and with the native
  // view.
  Q_PROPERTY(QObject* webView READ webView NOTIFY changed)
  // The host program's native view, once made; the view places it where the page goes.
  Q_PROPERTY(QObject* nativeView READ nativeView NOTIFY changed)
  Q_PROPERTY(QString startupScript READ startupScript NOTIFY changed)
  Q_PROPERTY(QString profile READ profile NOTIFY changed)
  Q_PROPERTY(double pageZoom READ pageZoom NOTIFY changed)
  Q_PROPERTY(bool showsLoading READ showsLoading NOTIFY changed)
  Q_PROPERTY(QString loadingLabel READ loadingLabel NOTIFY changed)
  Q_PROPERTY(bool failureShown READ failureShown NOTIFY changed)
  Q_PROPERTY(QString failureTitle READ failureTitle CONSTANT)
  Q_PROPERTY(QString retryLabel READ retryLabel CONSTANT)

 public:
  struct Services {
    Clock* clock = nullptr;
    std::function<QCoro::Task<bool>()> nativeAvailable{};
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    std::shared_ptr<const StringResolver> resolver{};
    // The engine's channels, where the native view is made and spoken to.
    std::weak_ptr<ChannelHub> channels{};
  };

  PreviewBrowserModel(Services services, BrowserProperties properties, BrowserCallbacks callbacks,
                      QObject* parent = nullptr);
  ~PreviewBrowserModel() override;

  // The owner's rebuild.
  void update(BrowserProperties properties, BrowserCallbacks callbacks);
  // The device frame's scale around the page: its page zoom (the view lies unscaled).
  void setPageScale(double scale);
  const std::shared_ptr<BrowserState>& state() const { return m_state; }

  QString url() const;
  double cornerRadius() const;
  bool interactive() const;
  bool shown() const;
  QObject* webView() const;
  QObject* nativeView() const { return m_nativeView.data(); }
  QString startupScript() const;
  QString profile() const;
  double pageZoom() const { return m_pageZoom; }
  bool showsLoading() const;
  QString loadingLabel() const;
  bool failureShown() const;
  QString failureTitle() const;
  QString retryLabel() const;

  Q_INVOKABLE void setDark(bool dark);
  Q_INVOKABLE void attachWebView();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void reportStarted(const QString& url);
  Q_INVOKABLE void reportFinished(const QString& url);
  Q_INVOKABLE void reportFailed(const QString& message);
  Q_INVOKABLE void reportHttpError(int status, const QString& url);
  Q_INVOKABLE void reportProgress();
  // A console line of the page; the marked ones are its channels' messages.
  Q_INVOKABLE void reportConsole(const QString& line);
  Q_INVOKABLE bool allowsCapture(const QStringList& resources) const;

 Q_SIGNALS:
  void changed();

 private:
  void followState();
  void makeNativeView();
  void dropNativeView();

  Services m_services;
  std::shared_ptr<BrowserState> m_state;
  std::shared_ptr<PreviewWebViewSurface> m_webView;
  std::shared_ptr<PreviewBrowserController> m_native;
  std::int64_t m_nativeId = 0;
  std::string m_nativeKey;
  QPointer<QObject> m_nativeView;
  std::optional<bool> m_dark;
  double m_pageZoom = 1;
};

// The scale of the device frame around a page, as its page zoom: 1 unless finite and above 0.
double previewBrowserScale(double scale);

}  // namespace trevix
