/*
 * Passes page loads, scripts, zoom and background colour on as signals for a web view to carry
 * out, and brings script results back to the coroutines that wait for them. request() files a
 * completer under a new id; scriptFinished() or scriptFailed() with that id removes the entry and
 * completes it.
 */
#include "preview/views/preview_web_view_surface.h"

#include "base/error.h"

#include <QtCore/QUrl>

namespace trevix {

std::shared_ptr<PreviewWebViewSurface> PreviewWebViewSurface::create() {
  // Deferred deletion lets the last reference be dropped from inside one of the surface's own
  // signals without destroying it mid-call.
  return std::shared_ptr<PreviewWebViewSurface>(new PreviewWebViewSurface(),
                                                [](PreviewWebViewSurface* surface) {
                                                  surface->deleteLater();
                                                });
}

PreviewWebViewSurface::~PreviewWebViewSurface() = default;

QString PreviewWebViewSurface::channelPrefix() {
  return QStringLiteral("trevix-preview-channel:");
}

QString PreviewWebViewSurface::channelScript() {
  // The first check keeps a repeated injection from replacing the channels. Posting 'x' to the
  // dismiss channel logs "trevix-preview-channel:dismiss:x".
  return QStringLiteral(
      "(function(){if(window.TrevixPreviewReadiness)return;"
      "function channel(name){return {postMessage:function(m){"
      "console.info('trevix-preview-channel:'+name+':'+String(m));}};}"
      "window.TrevixPreviewReadiness=channel('readiness');"
      "window.TrevixPreviewDismiss=channel('dismiss');})();");
}

QCoro::Task<void> PreviewWebViewSurface::loadRequest(std::string url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != QLatin1String("http") &&
                            parsed.scheme() != QLatin1String("https"))) {
    throw Error("invalid-url", "Preview address is invalid.");
  }
  // The task ends once the load is requested, not once the page has loaded.
  Q_EMIT loadRequested(parsed.toString());
  co_return;
}

Future<Value> PreviewWebViewSurface::request(std::string script) {
  const int id = ++m_nextScript;
  Completer<Value> answer;
  // Filed before the signal, so a view that answers synchronously finds its entry.
  m_scripts.emplace(id, answer);
  Q_EMIT scriptRequested(id, QString::fromStdString(script));
  return answer.future();
}

QCoro::Task<void> PreviewWebViewSurface::runJavaScript(std::string script) {
  const Future<Value> answer = request(std::move(script));
  co_await answer;
}

QCoro::Task<Value> PreviewWebViewSurface::evaluate(std::string script) {
  const Future<Value> answer = request(std::move(script));
  co_return co_await answer;
}

void PreviewWebViewSurface::setPageZoom(double zoom) {
  Q_EMIT zoomRequested(zoom);
}

void PreviewWebViewSurface::setBackgroundColor(const QColor& color) {
  Q_EMIT backgroundRequested(color);
}

void PreviewWebViewSurface::scriptFinished(int id, const QVariant& result) {
  const auto found = m_scripts.find(id);
  // Unknown ids and second answers are ignored.
  if (found == m_scripts.end()) return;
  const Completer<Value> answer = found->second;
  // Erased before completing, since a resumed waiter may request another script and change the
  // map.
  m_scripts.erase(found);
  // Text stays text, so "12" is not turned into a number; numbers and booleans become doubles,
  // true giving 1. Any other result leaves the default value.
  Value value;
  if (result.typeId() == QMetaType::QString) {
    value = result.toString().toStdString();
  } else if (result.canConvert<double>() && result.isValid() && !result.isNull()) {
    value = result.toDouble();
  }
  answer.tryComplete(std::move(value));
}

void PreviewWebViewSurface::scriptFailed(int id, const QString& message) {
  const auto found = m_scripts.find(id);
  if (found == m_scripts.end()) return;
  const Completer<Value> answer = found->second;
  m_scripts.erase(found);
  answer.tryCompleteError(std::make_exception_ptr(Error("script", message.toStdString())));
}

}  // namespace trevix
