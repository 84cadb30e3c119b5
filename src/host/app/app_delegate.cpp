/*
 * Carries the program from launch to exit. Attaching to the window stores its channels, and having
 * those channels is what turns a later quit into a handshake instead of an immediate end. A
 * closing main window empties the preview services and asks for the quit one turn later. The quit
 * marks a reply as pending, and the library's answer or the timer, whichever comes first, marks it
 * sent and ends the loop. The final teardown in willTerminate does not depend on those two marks.
 */
#include "app/app_delegate.h"

#include "app/native_services.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/channels/method_channel.h"
#include "platform/host/process_activity.h"
#include "platform/process/direct_children.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

// The library's answer, whatever it is (a value, a failure, no handler), lets the program end.
QCoro::Task<void> askToPrepareForTermination(MethodChannel channel,
                                             std::weak_ptr<AppDelegate> delegate,
                                             std::function<void(AppDelegate&)> finish) {
  try {
    co_await channel.invokeMethod(AppDelegate::kPrepareForTermination);
  } catch (...) {
    // On purpose: a failure is an answer too.
  }
  // Locked only after the wait, so a pending call does not keep the delegate alive.
  if (const auto self = delegate.lock()) finish(*self);
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Services services, Peers peers) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(services), std::move(peers)));
}

AppDelegate::AppDelegate(Services services, Peers peers)
    : m_services(std::move(services)), m_peers(std::move(peers)) {
  // This peer and nextTurn get defaults, so later code calls them unchecked; clock, activity and
  // terminate may stay empty and are tested at each use.
  if (!m_peers.terminateChildProcesses)
    m_peers.terminateChildProcesses = terminateDirectChildProcesses;
  if (!m_peers.nextTurn) {
    m_peers.nextTurn = [](std::function<void()> work) { post(std::move(work)); };
  }
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::didFinishLaunching(WindowLookup findWindow) {
  if (m_peers.activity && !m_activityBegun) {
    m_activityBegun = true;
    m_peers.activity->begin(kActivityReason);
  }
  if (attachToMainWindow(findWindow)) return;
  // The window may be made on this very turn: look once more on the next, and then no more.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  // If this second look also finds nothing, no channels are stored and requestQuit ends the
  // program without asking the library.
  m_peers.nextTurn([weak, findWindow = std::move(findWindow)] {
    if (const auto self = weak.lock()) self->attachToMainWindow(findWindow);
  });
}

bool AppDelegate::attachToMainWindow(const WindowLookup& findWindow) {
  EngineWindow* window = findWindow ? findWindow() : nullptr;
  if (!window || !window->channels()) return false;
  attachServices(*window);
  return true;
}

void AppDelegate::attachServices(EngineWindow& window) {
  const std::shared_ptr<ChannelHub> channels = window.channels();
  // The casts give the braced list one element type, which the loop needs to deduce it.
  for (NativeChannelService* service :
       {static_cast<NativeChannelService*>(m_services.previewWindowService.get()),
        static_cast<NativeChannelService*>(m_services.webPreviewWindowService.get()),
        static_cast<NativeChannelService*>(m_services.previewStartupWindowService.get()),
        m_services.updateService.get(), m_services.hostKeychainService.get()}) {
    if (service) service->registerOn(channels);
  }
  m_hostLifecycleChannel = channels;
  // A repeated attach takes the new channels but keeps the first observer, so one close is not
  // handled twice.
  if (m_primaryWindowCloseObserver) return;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  m_primaryWindowCloseObserver = window.observeWillClose([weak] {
    if (const auto self = weak.lock()) self->primaryWindowWillClose();
  });
}

void AppDelegate::primaryWindowWillClose() {
  if (m_services.previewWindowService)
    m_services.previewWindowService->disposeAll(kPrimaryWindowClosing);
  if (m_services.webPreviewWindowService) {
    m_services.webPreviewWindowService->closeAllRecords(kPrimaryWindowClosing);
  }
  // Startup windows go too: one left open would keep the program running with no window to come
  // back to.
  if (m_services.previewStartupWindowService) {
    m_services.previewStartupWindowService->closeAll(kPrimaryWindowClosing);
  }
  // With the preview windows gone no window is left: the program quits through the handshake,
  // also when a window the services do not own would keep the toolkit from saying so.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  // requestQuit releases the close observer, and this code runs inside that observer's callback;
  // waiting a turn lets the callback return first.
  m_peers.nextTurn([weak] {
    if (const auto self = weak.lock()) self->lastWindowClosed();
  });
}

void AppDelegate::removePrimaryWindowCloseObserver() {
  m_primaryWindowCloseObserver.reset();
}

// The update and keychain services stay registered until willTerminate, so the library can still
// reach them while it prepares.
void AppDelegate::shutdownPreviewServices() {
  if (m_services.previewStartupWindowService) m_services.previewStartupWindowService->shutdown();
  if (m_services.webPreviewWindowService) m_services.webPreviewWindowService->shutdown();
  if (m_services.previewWindowService) m_services.previewWindowService->shutdown();
}

AppDelegate::TerminateReply AppDelegate::requestQuit() {
  removePrimaryWindowCloseObserver();
  shutdownPreviewServices();
  // Without channels there is nobody to ask, and after a sent reply there is nothing left to wait
  // for.
  if (m_terminationReplySent || !m_hostLifecycleChannel) {
    m_peers.terminateChildProcesses();
    if (m_peers.terminate) m_peers.terminate();
    return TerminateReply::now;
  }
  if (m_terminationReplyPending) return TerminateReply::later;
  // Set before the call goes out, because finishTermination drops an answer that arrives while
  // this is false.
  m_terminationReplyPending = true;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  launch(askToPrepareForTermination(MethodChannel(*m_hostLifecycleChannel, kHostLifecycleChannel),
                                    weak, [](AppDelegate& self) { self.finishTermination(); }),
         "ask the library to prepare for termination");
  // Without a clock there is no time limit, and only the library's answer finishes the quit.
  if (m_peers.clock) {
    m_fallback = m_peers.clock->singleShot(kTerminationFallback, [weak] {
      if (const auto self = weak.lock()) self->finishTermination();
    });
  }
  return TerminateReply::later;
}

void AppDelegate::finishTermination() {
  // The timer is not cancelled by an answer: if the library answers after 3 s, the timer still
  // fires at 12 s, finds the reply sent and does nothing.
  if (!m_terminationReplyPending || m_terminationReplySent) return;
  m_terminationReplySent = true;
  m_peers.terminateChildProcesses();
  if (m_peers.terminate) m_peers.terminate();
}

void AppDelegate::lastWindowClosed() {
  requestQuit();
}

// May follow a requestQuit that already shut the preview services down, so their shutdown has to
// accept a second call.
void AppDelegate::willTerminate() {
  m_peers.terminateChildProcesses();
  removePrimaryWindowCloseObserver();
  // The reverse of the order in which attachServices registers them.
  for (NativeChannelService* service :
       {m_services.hostKeychainService.get(), m_services.updateService.get(),
        static_cast<NativeChannelService*>(m_services.previewStartupWindowService.get()),
        static_cast<NativeChannelService*>(m_services.webPreviewWindowService.get()),
        static_cast<NativeChannelService*>(m_services.previewWindowService.get())}) {
    if (service) service->shutdown();
  }
  if (m_peers.activity && m_activityBegun) {
    m_activityBegun = false;
    m_peers.activity->end();
  }
}

}  // namespace trevix
