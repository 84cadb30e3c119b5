/*
 * Stands between QML and one page's BrowserState: page properties are read from the state, and the
 * view's reports are passed into it. The state's changed callback runs followState, which makes
 * the surface the state asks for, an embedded bridge or a native view, and then emits changed. The
 * embedded bridge is attached later, when attachWebView is called, while a native view is attached
 * as it is made. The page zoom is kept here, so surfaces made later receive it too.
 */
#include "preview/views/preview_browser_model.h"

#include "base/channels/channel_hub.h"
#include "base/channels/platform_views.h"
#include "preview/screens/preview_browser_controller.h"
#include "preview/screens/preview_opening_labels.h"
#include "preview/views/preview_web_view_surface.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <cmath>

namespace trevix {

namespace {
QString resolvedText(const std::shared_ptr<const StringResolver>& resolver, const StringValue& value) {
  return resolver ? QString::fromStdString(value.resolve(*resolver)) : QString();
}
}  // namespace

// Zero, a negative value, infinity and NaN all give 1, and 0.5 stays 0.5. With NaN ruled out, the
// equality test in setPageScale works for whatever is passed in.
double previewBrowserScale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1;
}

PreviewBrowserModel::PreviewBrowserModel(Services services, BrowserProperties properties,
                                         BrowserCallbacks callbacks, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
  BrowserState::Services state{.clock = m_services.clock,
                               .nativeAvailable = m_services.nativeAvailable,
                               .applicationStates = m_services.applicationStates};
  if (m_services.resolver) {
    state.recoverableError =
        localized(PreviewString::recoverableError).resolve(*m_services.resolver);
  }
  state.changed = [this] { followState(); };
  m_state = BrowserState::create(std::move(state), std::move(properties), std::move(callbacks));
  // Starting is a separate step because followState uses m_state, which must be assigned before a
  // change is reported.
  m_state->start();
}

PreviewBrowserModel::~PreviewBrowserModel() {
  // Disposed first: makeNativeView turns away a disposed state, so no new native view can follow
  // the one dropped next.
  m_state->dispose();
  dropNativeView();
}

void PreviewBrowserModel::followState() {
  if (m_state->wantsEmbeddedView() && !m_webView) m_webView = PreviewWebViewSurface::create();
  if (m_state->usesNativeSurface()) makeNativeView();
  Q_EMIT changed();
}

// One native view per origin of the address: another origin disposes it and makes a new one with
// that origin's profile and script.
void PreviewBrowserModel::makeNativeView() {
  if (m_native && m_nativeKey == m_state->surfaceKey() && m_state->hasSurface()) return;
  const std::shared_ptr<ChannelHub> hub = m_services.channels.lock();
  if (!hub || m_state->isDisposed()) return;
  // The old view goes before the new one is asked for. If creation then fails, m_native stays null
  // and the next state change tries again.
  dropNativeView();
  const Value arguments{{"profile", m_state->profile()},
                        {"script", m_state->startupScript()},
                        {"pageZoom", m_pageZoom}};
  const std::optional<PlatformViews::Created> made =
      hub->platformViews().create(PreviewBrowserController::kPluginChannel, arguments);
  if (!made) return;
  m_nativeId = made->viewId;
  m_nativeKey = m_state->surfaceKey();
  m_nativeView = made->view;
  m_native = std::make_shared<PreviewBrowserController>(hub, made->viewId);
  m_native->setPageZoom(m_pageZoom);
  // Listening comes before attaching, so reports that attaching sets off can reach the state.
  m_native->listen(m_state);
  m_state->attachSurface(m_native);
}

// m_native tells whether there is a view to drop, so a second call does nothing. The id is
// released only if the hub still exists. m_nativeKey may keep its old value, as it is compared
// only when m_native is set.
void PreviewBrowserModel::dropNativeView() {
  if (!m_native) return;
  m_native->close();
  m_native.reset();
  m_nativeView.clear();
  if (const std::shared_ptr<ChannelHub> hub = m_services.channels.lock()) {
    hub->platformViews().release(PreviewBrowserController::kPluginChannel, m_nativeId);
  }
}

void PreviewBrowserModel::update(BrowserProperties properties, BrowserCallbacks callbacks) {
  m_state->update(std::move(properties), std::move(callbacks));
  // The getters read the state's properties, so QML is told here without relying on the state to
  // report the change.
  Q_EMIT changed();
}

void PreviewBrowserModel::setPageScale(double scale) {
  const double zoom = previewBrowserScale(scale);
  if (zoom == m_pageZoom) return;
  m_pageZoom = zoom;
  if (m_webView) m_webView->setPageZoom(zoom);
  if (m_native) m_native->setPageZoom(zoom);
  Q_EMIT changed();
}

QString PreviewBrowserModel::url() const {
  return QString::fromStdString(m_state->properties().url);
}
double PreviewBrowserModel::cornerRadius() const {
  return m_state->properties().cornerRadius;
}
bool PreviewBrowserModel::interactive() const {
  return m_state->properties().interactive;
}
bool PreviewBrowserModel::shown() const {
  return m_state->properties().isVisible();
}
QObject* PreviewBrowserModel::webView() const {
  return m_webView.get();
}
QString PreviewBrowserModel::startupScript() const {
  return QString::fromStdString(m_state->startupScript());
}
QString PreviewBrowserModel::profile() const {
  return QString::fromStdString(m_state->profile());
}
bool PreviewBrowserModel::showsLoading() const {
  return m_state->showsLoadingLayer();
}
QString PreviewBrowserModel::loadingLabel() const {
  // Held by reference because the string view made below points into the state's own string.
  const auto& phase = m_state->properties().loadingPhase;
  return resolvedText(m_services.resolver,
                      localized(PreviewOpeningLabels::label(
                          phase ? std::optional<std::string_view>(*phase) : "loadingPage")));
}
bool PreviewBrowserModel::failureShown() const {
  return m_state->shownFailure().has_value();
}
QString PreviewBrowserModel::failureTitle() const {
  return resolvedText(m_services.resolver, localized(PreviewString::recoverableError));
}
QString PreviewBrowserModel::retryLabel() const {
  return resolvedText(m_services.resolver, localized(PreviewString::retry));
}

void PreviewBrowserModel::setDark(bool dark) {
  // m_dark starts unset, so the first call reaches the state even for the light theme.
  if (m_dark == dark) return;
  m_dark = dark;
  m_state->setTheme(dark ? AppThemeData::dark() : AppThemeData::light(), std::nullopt);
}

void PreviewBrowserModel::attachWebView() {
  // Repeated calls change nothing while a surface is attached. The zoom is set first, so the
  // surface already has it when the state takes it over.
  if (m_webView && !m_state->hasSurface()) {
    m_webView->setPageZoom(m_pageZoom);
    m_state->attachSurface(m_webView);
  }
}

void PreviewBrowserModel::retry() {
  m_state->retry();
}

void PreviewBrowserModel::reportStarted(const QString& url) {
  // An empty address from the view counts as none and is passed as nullopt, not as an empty
  // string.
  m_state->reportStarted(url.isEmpty() ? std::nullopt : std::optional(url.toStdString()));
}
void PreviewBrowserModel::reportFinished(const QString& url) {
  m_state->reportFinished(url.isEmpty() ? std::nullopt : std::optional(url.toStdString()));
}
void PreviewBrowserModel::reportFailed(const QString& message) {
  m_state->reportFailed(message.toStdString());
}
void PreviewBrowserModel::reportHttpError(int status, const QString& url) {
  m_state->reportHttpError(status, url.isEmpty() ? std::nullopt : std::optional(url.toStdString()));
}
void PreviewBrowserModel::reportProgress() {
  m_state->reportProgress();
}

void PreviewBrowserModel::reportConsole(const QString& line) {
  const QString prefix = PreviewWebViewSurface::channelPrefix();
  if (!line.startsWith(prefix)) return;
  const QString rest = line.mid(prefix.size());
  // Only the first colon divides: readiness:a:b gives the channel readiness and the message a:b. A
  // marked line without a colon, or with another channel name, is dropped.
  const qsizetype colon = rest.indexOf(QLatin1Char(':'));
  if (colon < 0) return;
  const QString channel = rest.left(colon);
  const std::string message = rest.mid(colon + 1).toStdString();
  if (channel == QLatin1String("readiness")) {
    m_state->reportReadiness(message);
  } else if (channel == QLatin1String("dismiss")) {
    m_state->reportDismiss(message);
  }
}

bool PreviewBrowserModel::allowsCapture(const QStringList& resources) const {
  std::vector<std::string> named;
  for (const QString& resource : resources) named.push_back(resource.toStdString());
  return m_state->allowsCapture(named);
}

}  // namespace trevix
