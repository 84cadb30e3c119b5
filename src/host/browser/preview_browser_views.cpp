/*
 * Registers a platform-view factory that makes one browser view per id and keeps it in a map until
 * the hub releases that id; also supplies the desktop's URL opener and the camera question.
 * Construction builds the profiles first, because the views borrow them by raw pointer.
 * Destruction unregisters the factory, then drops the views, then the profiles. The camera
 * question is a coroutine that shows a QML dialog, shares one pending answer among callers for the
 * same origin and records the result for later lookups.
 */
#include "browser/preview_browser_views.h"

#include "browser/camera_consent_receiver.h"

#include "base/async/future.h"
#include "base/channels/channel_hub.h"
#include "base/channels/platform_views.h"
#include "host/webengine/web_page_view.h"

#include <QtGui/QDesktopServices>
#include <QtMultimedia/QCameraDevice>
#include <QtMultimedia/QMediaDevices>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <utility>

namespace trevix {

namespace {

constexpr const char* kConsentDialog = R"QML(
import QtQuick
import QtQuick.Dialogs
MessageDialog {
    property string origin
    property QtObject receiver
    title: "Camera"
    text: origin + " wants to use your camera."
    buttons: MessageDialog.Ok | MessageDialog.Cancel
    onAccepted: if (receiver) receiver.answer(true)
    onRejected: if (receiver) receiver.answer(false)
}
)QML";

}  // namespace

// The engine and clock are dereferenced here, so both must be set. A null hub is accepted and
// leaves the object without a registered factory.
PreviewBrowserViews::PreviewBrowserViews(Services services)
    : m_services(std::move(services)),
      m_profiles(std::make_unique<WebProfiles>(*m_services.engine, *m_services.clock)) {
  if (!m_services.hub) return;
  m_services.hub->platformViews().registerFactory(
      kViewType,
      PlatformViewFactory{
          .create = [this](std::int64_t viewId, const Value& arguments) -> QObject* {
            auto made = PreviewBrowserView::create({.profiles = m_profiles.get(),
                                                    .hub = m_services.hub,
                                                    .opener = m_services.opener,
                                                    .camera = m_services.camera},
                                                   viewId, arguments);
            QQuickItem* item = made->item();
            // The view owns its item, whatever the library's scripts hold of it.
            QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
            // The item pointer is taken before this move because `made` is empty afterwards; the
            // map's reference keeps the view alive after create returns.
            m_views[viewId] = std::move(made);
            return item;
          },
          .release = [this](std::int64_t viewId) { m_views.erase(viewId); }});
}

PreviewBrowserViews::~PreviewBrowserViews() {
  // The registered lambdas capture `this`, so they must be gone before the members they touch are.
  if (m_services.hub) m_services.hub->platformViews().registerFactory(kViewType, std::nullopt);
  m_views.clear();
  m_profiles.reset();
}

std::shared_ptr<PreviewBrowserView> PreviewBrowserViews::view(std::int64_t viewId) const {
  const auto found = m_views.find(viewId);
  return found == m_views.end() ? nullptr : found->second;
}

void DesktopUrlOpener::open(const QUrl& url) {
  QDesktopServices::openUrl(url);
}

DialogCameraConsent::DialogCameraConsent(QQmlEngine& engine, std::function<QQuickWindow*()> window)
    : m_engine(engine), m_window(std::move(window)) {}

bool DialogCameraConsent::hasVideoDevice() const {
  return !QMediaDevices::videoInputs().isEmpty();
}

std::optional<bool> DialogCameraConsent::answerFor(const std::string& origin) const {
  const auto found = m_answers.find(origin);
  // No entry means not yet answered, which differs from a recorded false, a refusal.
  if (found == m_answers.end()) return std::nullopt;
  return found->second;
}

QCoro::Task<bool> DialogCameraConsent::ask(std::string origin) {
  // One dialog per origin: a view that asks while it is open waits for the same answer.
  if (const auto asking = m_asking.find(origin); asking != m_asking.end()) {
    // Copied out of the map because the first caller erases the entry when it resumes, which would
    // leave the iterator dangling across the wait.
    const Future<bool> pending = asking->second;
    co_return co_await pending;
  }
  QQmlComponent component(&m_engine);
  component.setData(kConsentDialog, QUrl(QStringLiteral("qrc:/trevix/host/CameraConsent.qml")));
  // Creation is split so that the origin, receiver and window are set before completeCreate
  // finishes the component.
  QObject* dialog = component.beginCreate(m_engine.rootContext());
  // This refusal is not recorded, so a later ask tries to create the dialog again.
  if (!dialog) co_return false;
  // Only the dialog holds the answer's completer: a dialog that goes unanswered leaves it
  // abandoned, which counts as refused.
  Completer<bool> answer;
  const Future<bool> answered = answer.future();
  auto* receiver =
      new CameraConsentReceiver(dialog, [answer = std::move(answer), dialog](bool allowed) {
        answer.tryComplete(allowed);
        dialog->deleteLater();
      });
  dialog->setProperty("origin", QString::fromStdString(origin));
  dialog->setProperty("receiver", QVariant::fromValue(static_cast<QObject*>(receiver)));
  if (QQuickWindow* window = m_window ? m_window() : nullptr) {
    dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(window)));
    // Gone with its window, unanswered.
    dialog->setParent(window);
  }
  component.completeCreate();
  QMetaObject::invokeMethod(dialog, "open");
  m_asking.emplace(origin, answered);
  bool allowed = false;
  try {
    allowed = co_await answered;
  } catch (...) {
    // A failed wait must clear the entry too; left behind, it would hand later asks the same
    // failure instead of a new dialog.
    m_asking.erase(origin);
    throw;
  }
  m_asking.erase(origin);
  m_answers[origin] = allowed;
  co_return allowed;
}

}  // namespace trevix
