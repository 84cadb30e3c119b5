#pragma once

// The embedded web view that stands in for the host program's native preview browser view: the
// browser's calls become signals that PreviewWebView.qml carries out on its web view, and the
// view's script answers come back here. The page's readiness and dismiss channels are page
// objects that write marked console lines, which the view hands to the browser's model.
//
// Lifetime: held by std::shared_ptr by the browser's model and its state (deleted later on the
// loop, since QML may still hold it); script answers that never come fail when it goes. Runs on
// the UI event loop.

#include "base/async/future.h"
#include "preview/screens/preview_browser_surface.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtGui/QColor>

#include <map>
#include <memory>

namespace trevix {

class PreviewWebViewSurface final : public QObject, public PreviewBrowserSurface {
  Q_OBJECT
  // Runs at document creation, before the startup script: the page objects of both channels.
  Q_PROPERTY(QString channelScript READ channelScript CONSTANT)
  Q_PROPERTY(QString channelPrefix READ channelPrefix CONSTANT)

 public:
  static std::shared_ptr<PreviewWebViewSurface> create();
  ~PreviewWebViewSurface() override;

  QCoro::Task<void> loadRequest(std::string url) override;
  QCoro::Task<void> runJavaScript(std::string script) override;
  QCoro::Task<Value> evaluate(std::string script) override;
  void setPhotoAccessEnabled(bool) override {}
  void setPageZoom(double zoom) override;
  void setBackgroundColor(const QColor& color) override;

  static QString channelScript();
  static QString channelPrefix();

  // From the view.
  Q_INVOKABLE void scriptFinished(int id, const QVariant& result);
  Q_INVOKABLE void scriptFailed(int id, const QString& message);

 Q_SIGNALS:
  void loadRequested(const QString& url);
  void scriptRequested(int id, const QString& script);
  void zoomRequested(double zoom);
  void backgroundRequested(const QColor& color);

 private:
  PreviewWebViewSurface() = default;
  Future<Value> request(std::string script);

  int m_nextScript = 0;
  std::map<int, Completer<Value>> m_scripts;
};

}  // namespace trevix
