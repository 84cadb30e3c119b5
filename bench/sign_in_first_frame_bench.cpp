// The sign-in page's first frame: from a new engine (the window's, with the design system's and
// the sign-in page's services) to the first frame of a window showing the page, as the window's
// chain loads it. The first run compiles the page's QML; the later runs are warm. A timed program.

#include "bench_support.h"

#include "base/clock.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "models/rivu_otp_challenge.h"
#include "quilm/engine/quilm_services.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider_impl.h"
#include "shell/sign_in/sign_in_services.h"
#include "shell/texts/app_string_resolver.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "gateway/auth/auth_gateway.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSignInPlugin)

namespace trevix {
namespace {

// An odd count gives the sorted list a true middle: with 15 runs, index 15 / 2 = 7 is the eighth
// value. It must stay above zero, since the report reads the first and last entries.
constexpr int kWarmRuns = 15;

// Nobody signed in, and nothing happens: the page's first frame is all that is measured.
class SignedOutAuth final : public AuthGateway {
 public:
  // The idle state goes in before anyone can observe the stream, and the ReplayLast kind keeps it
  // for listeners that arrive later.
  SignedOutAuth() { m_states.add(GatewayAuthState::idle()); }
  std::optional<AuthUser> currentUser() const override { return std::nullopt; }
  Stream<GatewayAuthState> observeState() override { return m_states.stream(); }
  QCoro::Task<void> signInWithCustomToken(std::string) override { co_return; }
  QCoro::Task<void> signOut() override { co_return; }
  std::int64_t sessionRevision() const override { return 0; }
  void dispose() override { m_states.close(); }

 private:
  StreamController<GatewayAuthState> m_states{StreamKind::ReplayLast};
};

class IdleCodes final : public RivuEmailOtpGateway {
 public:
  QCoro::Task<RivuOtpRequestResult> requestEmailOtp(std::string, std::string,
                                                    std::string) override {
    co_return RivuOtpRequestResult{RivuOtpChallenge{"challenge", {}}, std::nullopt};
  }
  QCoro::Task<RivuOtpVerificationResult> verifyEmailOtp(RivuEmailOtpVerification) override {
    co_return RivuOtpVerificationResult{};
  }
};

// Returns milliseconds from before the engine is constructed to the first swapped frame, so
// service installation, component loading and window creation all count. The clock is held by
// reference and must outlive the call.
double firstFrameMs(SystemClock& clock, const std::shared_ptr<AuthSessionProvider>& session) {
  QElapsedTimer timer;
  timer.start();
  QQmlEngine engine;
  QuilmServices::Options options;
  options.clock = &clock;
  options.resolver = std::make_shared<AppStringResolver>();
  QuilmServices::install(engine, std::move(options));
  // The flow is built only when the factory is called; the lambda holds its own share of the
  // session but merely refers to the clock.
  SignInServices::install(engine, {.session = session, .makeFlow = [&clock, session] {
                                     EmailOtpProviderImpl::Services flow{
                                         .transport = std::make_shared<IdleCodes>(),
                                         .session = session,
                                         .resolveDeviceId = []() -> QCoro::Task<std::string> {
                                           co_return "0123456789abcdef01234567";
                                         },
                                         .saveProfileName = [](std::string) -> QCoro::Task<void> {
                                           co_return;
                                         },
                                     };
                                     return std::shared_ptr<EmailOtpProvider>(
                                         EmailOtpProviderImpl::create(std::move(flow), clock));
                                   }});
  QQuickWindow window;
  window.resize(1100, 900);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/TrevixSignIn/SignInPage.qml")));
  std::unique_ptr<QObject> page(component.create());
  // The cast gives null both when creation failed and when the root object is not an item, so one
  // check covers both.
  auto* item = qobject_cast<QQuickItem*>(page.get());
  if (!item) {
    std::fprintf(stderr, "the page did not load: %s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  // This sets the visual parent only, which puts the page in the window's scene; the unique_ptr
  // still owns it.
  item->setParentItem(window.contentItem());
  item->setSize(QSizeF(1100, 900));
  bool framed = false;
  // Connected before the window is shown so the first swap cannot be missed. A threaded render
  // loop emits this signal on its own thread; naming the window as context brings the lambda back
  // to this one, so the flag needs no lock.
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&framed] { framed = true; });
  window.show();
  QEventLoop loop;
  while (!framed) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  // Read before teardown, which therefore stays out of the result; 12,500,000 ns becomes 12.5 ms.
  const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  // The page goes while its engine and window still exist. Deferred deletions are then flushed by
  // hand, so they do not run inside the next measurement.
  page.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return ms;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // Qt reads this variable while constructing the application, so it has to be set first.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Declared after the application, so it is destroyed while the application still exists.
  const trevix::bench::FinishPendingWorkAtExit finishing;
  trevix::SystemClock clock;
  auto preferences = trevix::EmbeddedPreferencesStore::create(":memory:");
  auto bootstrap = std::make_shared<trevix::AuthBootstrap>(
      preferences, trevix::RivuClientCache::create(preferences));
  auto session = trevix::AuthSessionProviderImpl::create(
      std::make_shared<trevix::SignedOutAuth>(), bootstrap);
  // Must precede the warm runs, and is kept out of their list so it does not shift the median.
  const double cold = trevix::firstFrameMs(clock, session);
  std::vector<double> warm;
  for (int run = 0; run < trevix::kWarmRuns; ++run) {
    warm.push_back(trevix::firstFrameMs(clock, session));
  }
  std::sort(warm.begin(), warm.end());
  std::printf("sign-in page, new engine to first frame (1100 x 900, showcase, %s):\n",
              qPrintable(QGuiApplication::platformName()));
  std::printf("  first run %.1f ms; later runs median %.1f ms, fastest %.1f ms, slowest %.1f ms\n",
              cold, warm[warm.size() / 2], warm.front(), warm.back());
  session->dispose();
  return 0;
}
