#include "host/webengine/web_page_view.h"

#include "base/async/post.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/value.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QVariant>
#include <QtQml/QJSValue>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtWebChannel/QQmlWebChannel>
#include <QtWebEngineQuick/QQuickWebEngineProfile>

#include <algorithm>
#include <iterator>
#include <utility>

namespace trevix {

namespace {

// The engine's load states (QWebEngineLoadingInfo::LoadStatus) and its "aborted" error.
constexpr int kLoadStarted = 0;
constexpr int kLoadStopped = 1;
constexpr int kLoadSucceeded = 2;
constexpr int kErrorAborted = -3;

constexpr const char* kViewSource = R"QML(
import QtQuick
import QtWebEngine
WebEngineView {
    property QtObject page
    settings.errorPageEnabled: false
    settings.javascriptCanOpenWindows: false
    settings.localContentCanAccessFileUrls: false
    onNavigationRequested: function(request) {
        if (!page || !page.navigationRequested(request.url, request.isMainFrame,
                request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation))
            request.reject()
    }
    onNewWindowRequested: function(request) {
        if (page) page.newWindowRequested(request.requestedUrl, request.userInitiated)
    }
    onFeaturePermissionRequested: function(origin, feature) {
        var kind = feature === WebEngineView.MediaAudioCapture ? "microphone"
                 : feature === WebEngineView.MediaVideoCapture ? "camera"
                 : feature === WebEngineView.MediaAudioVideoCapture ? "cameraAndMicrophone"
                 : "other"
        if (page) page.permissionRequested(origin, feature, kind)
        else grantFeaturePermission(origin, feature, false)
    }
    onLoadingChanged: function(info) {
        if (page) page.loadingChanged(info.status, info.errorCode, info.errorString, info.url)
    }
    onRenderProcessTerminated: function(status, code) { if (page) page.renderProcessTerminated() }
    function addScript(source) {
        var script = WebEngine.script()
        script.name = "trevix-page"
        script.sourceCode = source
        script.injectionPoint = WebEngineScript.DocumentCreation
        script.worldId = WebEngineScript.MainWorld
        script.runsOnSubFrames = false
        userScripts.insert(script)
    }
    function answerPermission(origin, feature, granted) {
        grantFeaturePermission(origin, feature, granted)
    }
    function evaluate(serial, expression) {
        runJavaScript(expression, function(result) { if (page) page.evaluated(serial, result) })
    }
}
)QML";

const QString& webChannelLibrary() {
  static const QString library = [] {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
  }();
  return library;
}

// The handlers' shim: window.webkit.messageHandlers.<name>.postMessage(body) reaches the bridge
// with the view's token; messages posted before the channel is up wait for it.
QString shimScript(const QString& token, const std::vector<std::string>& handlers) {
  Value names = Value::array();
  for (const std::string& handler : handlers) names.push_back(handler);
  return QStringLiteral("(function(){\n") + webChannelLibrary() +
         QStringLiteral(R"JS(
var token=%1,names=%2,bridge=null,queue=[];
function send(name,body){if(bridge)bridge.post(token,name,body);else queue.push([name,body]);}
function connect(){var qt=window.qt;if(!qt||!qt.webChannelTransport)return false;
new QWebChannel(qt.webChannelTransport,function(channel){bridge=channel.objects.trevixPageBridge;
queue.splice(0).forEach(function(m){bridge.post(token,m[0],m[1]);});});return true;}
if(!connect())document.addEventListener("DOMContentLoaded",connect,{once:true});
var handlers={};
names.forEach(function(name){handlers[name]=Object.freeze({postMessage:function(body){
send(name,body===undefined?null:body);}});});
window.webkit=window.webkit||{};
window.webkit.messageHandlers=Object.freeze(handlers);
})();
)JS")
             .arg(QString::fromStdString(toJson(Value(token.toStdString()))),
                  QString::fromStdString(toJson(names)));
}

// The expression's value, or the error it threw, as one object.
QString wrappedExpression(const std::string& expression) {
  return QStringLiteral("(function(){try{return {ok:true,value:(\n") +
         QString::fromStdString(expression) +
         QStringLiteral("\n)};}catch(e){return {ok:false,error:String(e&&e.message?e.message:e)};}})()");
}

}  // namespace

Value valueOfVariant(const QVariant& given) {
  // Values from the QML side arrive as script values.
  const QVariant variant =
      given.canConvert<QJSValue>() && given.metaType() == QMetaType::fromType<QJSValue>()
          ? given.value<QJSValue>().toVariant()
          : given;
  const QJsonValue json = QJsonValue::fromVariant(variant);
  const QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
  const std::optional<Value> parsed = tryParseJson(text.toStdString());
  return parsed && parsed->is_array() && !parsed->empty() ? (*parsed)[0] : Value();
}

WebProfiles::WebProfiles(QQmlEngine& engine, Clock& clock)
    : m_engine(engine), m_clock(clock), m_owner(std::make_unique<QObject>()) {}

WebProfiles::~WebProfiles() = default;

QQuickWebEngineProfile* WebProfiles::profile(const std::string& storageName) {
  if (const auto found = m_profiles.find(storageName); found != m_profiles.end()) {
    return found->second;
  }
  auto* profile = new QQuickWebEngineProfile(m_owner.get());
  profile->setStorageName(QString::fromStdString(storageName));
  profile->setOffTheRecord(false);
  // A memory cache only, bypassed when an address loads again (navigate); the engine's no-cache
  // mode can stall a profile's first loads.
  profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);
  m_profiles.emplace(storageName, profile);
  return profile;
}

QQmlComponent& WebProfiles::viewComponent() {
  if (!m_viewComponent) {
    m_viewComponent = std::make_unique<QQmlComponent>(&m_engine);
    m_viewComponent->setData(kViewSource, QUrl(QStringLiteral("qrc:/trevix/host/WebPageView.qml")));
  }
  return *m_viewComponent;
}

WebPageView::WebPageView(WebProfiles& profiles, const Setup& setup, WebPageCallbacks callbacks)
    : m_callbacks(std::move(callbacks)),
      m_token(QString::fromStdString(toHex(secureRandomBytes(16)))),
      m_receiver(std::make_unique<WebPageReceiver>(*this)),
      m_bridge(std::make_unique<WebPageBridge>(*this)),
      m_channel(std::make_unique<QQmlWebChannel>()),
      m_profiles(profiles) {
  QQmlComponent& component = profiles.viewComponent();
  QObject* created = component.beginCreate(profiles.engine().rootContext());
  if (!created) {
    qFatal("trevix-rivu: the web view cannot be made (status %d): %s", int(component.status()),
           qPrintable(component.errorString()));
  }
  m_item.reset(qobject_cast<QQuickItem*>(created));
  m_item->setProperty("profile", QVariant::fromValue(profiles.profile(setup.storageName)));
  component.completeCreate();
  if (setup.asksWindowRequests) {
    m_item->property("settings").value<QObject*>()->setProperty("javascriptCanOpenWindows", true);
  }
  // After completion: the QML declaration's own initial value would replace it.
  m_item->setProperty("page", QVariant::fromValue(static_cast<QObject*>(m_receiver.get())));
  m_channel->registerObject(QStringLiteral("trevixPageBridge"), m_bridge.get());
  m_item->setProperty("webChannel", QVariant::fromValue(m_channel.get()));
  QString joined = shimScript(m_token, setup.messageHandlers);
  for (const std::string& script : setup.scripts) joined += QString::fromStdString(script) + u'\n';
  QMetaObject::invokeMethod(m_item.get(), "addScript", Q_ARG(QVariant, joined));
}

WebPageView::~WebPageView() {
  clearCallbacks();
  m_item->setProperty("page", QVariant::fromValue(static_cast<QObject*>(nullptr)));
  m_item->setProperty("webChannel", QVariant::fromValue(static_cast<QQmlWebChannel*>(nullptr)));
}

QQuickItem* WebPageView::item() const {
  return m_item.get();
}

void WebPageView::load(const std::string& url, Duration timeout) {
  m_loadTimer = m_profiles.clock().singleShot(timeout, [this] { loadTimedOut(); });
  QObject::disconnect(m_exposure);
  const QUrl address(QString::fromStdString(url));
  // A view whose window is not on screen yet may never finish a load: it starts once the
  // window has drawn its first frame.
  QQuickWindow* window = m_item->window();
  if (!window || window->isExposed()) return navigate(address);
  m_exposure = QObject::connect(
      window, &QQuickWindow::frameSwapped, m_receiver.get(),
      [this, address] {
              QObject::disconnect(m_exposure);
        navigate(address);
      },
      Qt::QueuedConnection);
}

void WebPageView::navigate(const QUrl& address) {
  if (m_item->property("url").toUrl() == address) {
    QMetaObject::invokeMethod(m_item.get(), "reloadAndBypassCache");
  } else {
    m_item->setProperty("url", address);
  }
}

void WebPageView::stop() {
  QObject::disconnect(m_exposure);
  m_loadTimer.reset();
  QMetaObject::invokeMethod(m_item.get(), "stop");
}

void WebPageView::evaluate(const std::string& expression, Evaluated done) {
  const int serial = ++m_nextEvaluation;
  m_evaluations.emplace(serial, std::move(done));
  QMetaObject::invokeMethod(m_item.get(), "evaluate", Q_ARG(QVariant, serial),
                            Q_ARG(QVariant, wrappedExpression(expression)));
}

void WebPageView::clearCallbacks() {
  m_callbacks = {};
  m_evaluations.clear();
  m_loadTimer.reset();
}

void WebPageView::reload() {
  QMetaObject::invokeMethod(m_item.get(), "reload");
}

void WebPageView::setZoom(double zoom) {
  m_item->setProperty("zoomFactor", zoom);
}

QUrl WebPageView::currentUrl() const {
  return m_item->property("url").toUrl();
}

void WebPageView::answerPermission(const QUrl& origin, int feature, bool granted) {
  QMetaObject::invokeMethod(m_item.get(), "answerPermission", Q_ARG(QVariant, origin),
                            Q_ARG(QVariant, feature), Q_ARG(QVariant, granted));
}

void WebPageView::newWindowRequested(const QUrl& url, bool userInitiated) {
  if (m_callbacks.newWindow) return m_callbacks.newWindow(url, userInitiated);
  // No window is made; the request is only asked about, as a navigation of the main frame.
  navigationRequested(url, true, false);
}

void WebPageView::permissionRequested(const QUrl& origin, int feature, const QString& kind) {
  if (m_callbacks.permission) return m_callbacks.permission(origin, feature, kind.toStdString());
  answerPermission(origin, feature, false);
}

bool WebPageView::navigationRequested(const QUrl& url, bool mainFrame, bool linkActivated) {
  if (m_callbacks.navigationPolicy) {
    const bool allowed = m_callbacks.navigationPolicy(url, mainFrame, linkActivated);
    if (!allowed && mainFrame) m_refusedUrls.insert(url);
    return allowed;
  }
  if (!mainFrame || !m_callbacks.allowNavigation) return true;
  const bool allowed = m_callbacks.allowNavigation(url.toString(QUrl::FullyEncoded).toStdString());
  if (!allowed) m_refusedUrls.insert(url);
  return allowed;
}

void WebPageView::loadingChanged(int status, int errorCode, const QString& errorString,
                                 const QUrl& url) {
  if (status == kLoadStarted) {
    m_openLoads.push_back({++m_loadNumber, url});
    // The engine starts the loads it was told to refuse too, and stops them at once: for the
    // listener no navigation began.
    if (m_callbacks.loadStarted && !m_refusedUrls.contains(url)) m_callbacks.loadStarted(url);
    return;
  }
  // The load that ended is the oldest open one of its address (the engine names no navigation);
  // loads older than it that never reported an end are over too.
  auto ended = std::find_if(m_openLoads.begin(), m_openLoads.end(),
                            [&url](const OpenLoad& load) { return load.url == url; });
  if (ended == m_openLoads.end()) {
    if (m_openLoads.empty()) return;
    ended = m_openLoads.begin();
  }
  const std::uint64_t number = ended->number;
  const bool refused = m_refusedUrls.erase(url) > 0;
  // A refused navigation never took the frame: the load it interrupted goes on to its own end.
  if (refused && ended->url == url) {
    m_openLoads.erase(ended);
  } else {
    m_openLoads.erase(m_openLoads.begin(), std::next(ended));
  }
  WebPageEnd end;
  end.succeeded = status == kLoadSucceeded;
  end.aborted = status == kLoadStopped || errorCode == kErrorAborted;
  end.superseded = number != m_loadNumber;
  end.refused = refused;
  end.errorDescription = errorString.toStdString();
  if (m_openLoads.empty()) m_loadTimer.reset();
  if (m_callbacks.loadEnded) m_callbacks.loadEnded(end);
}

void WebPageView::renderProcessTerminated() {
  if (m_callbacks.processTerminated) m_callbacks.processTerminated();
}

void WebPageView::evaluated(int serial, const QVariant& result) {
  const auto found = m_evaluations.find(serial);
  if (found == m_evaluations.end()) return;
  const Evaluated done = std::move(found->second);
  m_evaluations.erase(found);
  const Value outcome = valueOfVariant(result);
  if (outcome.is_object() && outcome.value("ok", false)) {
    done(outcome.contains("value") ? outcome["value"] : Value(), std::nullopt);
  } else if (outcome.is_object() && outcome.contains("error")) {
    done(Value(), outcome["error"].is_string() ? outcome["error"].get<std::string>()
                                               : outcome["error"].dump());
  } else {
    done(Value(), "The script could not be evaluated.");
  }
}

void WebPageView::posted(const QString& token, const QString& handler, const QVariant& body) {
  // Only the main frame's shim knows the token: frames of other origins cannot post.
  if (token != m_token || !m_callbacks.message) return;
  m_callbacks.message(handler.toStdString(), valueOfVariant(body));
}

void WebPageView::loadTimedOut() {
  // The timer is inside its own callback: it goes once that has returned.
  std::shared_ptr<Timer> fired(std::move(m_loadTimer));
  post([fired] {});
  // The stop's own end is not reported: this failure is the load's end.
  m_openLoads.clear();
  QMetaObject::invokeMethod(m_item.get(), "stop");
  if (m_callbacks.loadEnded) m_callbacks.loadEnded({.errorDescription = "The request timed out."});
}

}  // namespace trevix
