// The panel preview's provider: its stages from a project and the preparation's outcome, the
// landing's status for each, reloads, recovery, the page-ready gate of the link control and
// the Main Chat setup request.

#include "base/error.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/screens/panel_preview_presentation.h"
#include "preview/screens/panel_preview_provider_impl.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace panel_preview_provider_test {

using test::FailsWithCode;

// Stands in for the program's side of the provider: each prepareLink call parks on its own
// Completer in calls, and the test settles them oldest first with answer() or fail(). The
// callbacks keep a plain pointer to this object, so it must outlive the provider's use of them;
// the tests declare it before the provider for that.
struct Preparations {
  std::deque<Completer<std::string>> calls;
  // Failures handed to reportFailure, in order. Setup and host failures must leave it empty, and
  // so must a failure that comes after a page was shown.
  std::vector<PreviewLaunchFailure> reports;

  PanelPreviewProviderImpl::Callbacks callbacks() {
    return {.prepareLink = [this]() -> QCoro::Task<std::string> {
              calls.emplace_back();
              // The future goes into a local before the wait, because answer() and fail() take the
              // completer out of the deque while this coroutine is still suspended.
              const Future<std::string> answer = calls.back().future();
              co_return co_await answer;
            },
            .reportFailure = [this](PreviewLaunchFailure failure) -> QCoro::Task<void> {
              reports.push_back(std::move(failure));
              co_return;
            }};
  }
  // Settles the oldest waiting call. One must be waiting, since front() on an empty deque is
  // undefined. The completer is copied and popped before it completes, so a provider that asks
  // again while it resumes finds the deque already in order.
  void answer(std::string address) {
    Completer<std::string> next = calls.front();
    calls.pop_front();
    next.complete(std::move(address));
  }
  // Works as answer() does, with the same need for a waiting call, but makes the provider's
  // co_await throw the given error.
  void fail(std::exception_ptr error) {
    Completer<std::string> next = calls.front();
    calls.pop_front();
    next.completeError(std::move(error));
  }
};

// Wraps the code in the adapter's own exception type. The type matters as well as the code: the
// table below expects a plain Error to be classed as an unavailable host.
std::exception_ptr runtimeFailure(const std::string& code) {
  return std::make_exception_ptr(RuntimeAdapterException(code, "The preview failed."));
}

TEST(PanelPreviewProvider, StagesFollowTheProjectAndThePreparation) {
  struct Case {
    const char* name;
    std::exception_ptr error;  // none: the address comes
    PanelPreviewStage stage;
    std::optional<PreviewLaunchIssue> issue;
    // How many reportFailure calls the outcome must cause.
    std::size_t reports;
    PanelPreviewLandingAction action;
    PreviewProgressMode mode;
  };
  // The last two rows share a stage and an action but differ in issue and reports:
  // web_process_exited is a launch failure and is reported once, while a plain Error means the
  // host is unavailable and is not reported. A missing surface counts as setup still to do, so its
  // action is setup rather than retry and its progress is complete rather than stopped.
  const Case cases[] = {
      {"ready", nullptr, PanelPreviewStage::ready, std::nullopt, 0,
       PanelPreviewLandingAction::none, PreviewProgressMode::working},
      {"setup", runtimeFailure("preview_surface_missing"), PanelPreviewStage::setupRequired,
       PreviewLaunchIssue::setupRequired, 0, PanelPreviewLandingAction::setup,
       PreviewProgressMode::complete},
      {"launch", runtimeFailure("web_process_exited"), PanelPreviewStage::failed,
       PreviewLaunchIssue::launchFailed, 1, PanelPreviewLandingAction::retry,
       PreviewProgressMode::stopped},
      {"host", std::make_exception_ptr(Error("unavailable", "No host.")), PanelPreviewStage::failed,
       PreviewLaunchIssue::hostUnavailable, 0, PanelPreviewLandingAction::retry,
       PreviewProgressMode::stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Preparations preparations;
    const auto provider = PanelPreviewProviderImpl::make(preparations.callbacks(), true);
    // The opening stage is there from construction when there is a project; preparing is checked
    // only after open().
    EXPECT_EQ(provider->state().stage, PanelPreviewStage::opening);
    // open() must get as far as calling prepareLink before it returns, or the fail() or answer()
    // below would find no waiting call.
    provider->open();
    EXPECT_TRUE(provider->state().preparing);
    EXPECT_EQ(provider->state().phase, "checkingConnection");
    if (c.error) {
      preparations.fail(c.error);
    } else {
      preparations.answer("http://127.0.0.1:4100/");
    }
    // Read straight after the completion with no event loop turn between, so the provider has to
    // resume and settle its state inside complete() or completeError().
    const PanelPreviewState state = provider->state();
    EXPECT_EQ(state.stage, c.stage);
    EXPECT_EQ(state.issue, c.issue);
    EXPECT_FALSE(state.preparing);
    EXPECT_EQ(preparations.reports.size(), c.reports);
    EXPECT_EQ(PanelPreviewPresentation::action(state), c.action);
    EXPECT_EQ(PanelPreviewPresentation::mode(state), c.mode);
    // Holds for all four rows: a reload is offered after success, after either kind of failure and
    // when setup is required.
    EXPECT_TRUE(PanelPreviewPresentation::canReload(state));
    provider->dispose();
  }

  // Without a project the stage is unavailable from the start, with no open() needed.
  const auto noProject = PanelPreviewProviderImpl::make({}, false);
  EXPECT_EQ(noProject->state().stage, PanelPreviewStage::unavailable);
  EXPECT_FALSE(PanelPreviewPresentation::canReload(noProject->state()));
  // A project without a prepareLink callback is not a failure: open() moves to waiting, which
  // shows working progress but offers no reload.
  const auto waiting = PanelPreviewProviderImpl::make({}, true);
  waiting->open();
  EXPECT_EQ(waiting->state().stage, PanelPreviewStage::waiting);
  EXPECT_FALSE(PanelPreviewPresentation::canReload(waiting->state()));
  EXPECT_EQ(PanelPreviewPresentation::mode(waiting->state()), PreviewProgressMode::working);
}

TEST(PanelPreviewProvider, AFailureAfterAPageWasShownLeavesThePageAndAReloadDuringPreparingIsIgnored) {
  Preparations preparations;
  const auto provider = PanelPreviewProviderImpl::make(preparations.callbacks(), true);
  provider->open();
  preparations.answer("http://127.0.0.1:4100/");
  // The address alone does not open the link control; the page must also have reported that it is
  // ready.
  provider->setPageReady(true);
  EXPECT_TRUE(PanelPreviewPresentation::canShareLink(provider->state()));

  // Starts a second preparation while the first page is still shown. It stays unanswered for the
  // next checks, so the reload arrives in the middle of it and must leave the generation at 0.
  const auto recovery = provider->prepare();
  provider->reload();
  EXPECT_EQ(provider->state().reloadGeneration, 0);
  // The page was marked ready above, yet a running preparation closes the link control.
  EXPECT_FALSE(PanelPreviewPresentation::canShareLink(provider->state()));
  // The same code gave a failed stage and one report in the first test. Here a page is already
  // shown, so the stage and address stay and nothing is reported.
  preparations.fail(runtimeFailure("web_process_exited"));
  EXPECT_EQ(provider->state().stage, PanelPreviewStage::ready);
  EXPECT_EQ(provider->state().url, "http://127.0.0.1:4100/");
  EXPECT_TRUE(preparations.reports.empty());

  // With nothing running the reload counts: the generation goes from 0 to 1, the stage returns to
  // opening and the page's readiness is cleared. It also asks for the address again, which the
  // answer below relies on.
  provider->reload();
  EXPECT_EQ(provider->state().reloadGeneration, 1);
  EXPECT_EQ(provider->state().stage, PanelPreviewStage::opening);
  EXPECT_FALSE(provider->state().pageReady);
  preparations.answer("http://127.0.0.1:4100/");
  provider->setPageReady(false);
  EXPECT_FALSE(PanelPreviewPresentation::canShareLink(provider->state()));
  provider->dispose();
}

TEST(PanelPreviewProvider, RecoverGivesTheAddressOrFailsWithTheErrorText) {
  Preparations preparations;
  const auto provider = PanelPreviewProviderImpl::make(preparations.callbacks(), true);
  // The task must start running when recover() is called, as QCoro tasks do, so that its call is
  // waiting before answer() looks for it.
  QCoro::Task<std::string> recovered = provider->recover();
  preparations.answer("http://127.0.0.1:4100/");
  EXPECT_EQ(test::runTask(std::move(recovered)), "http://127.0.0.1:4100/");

  QCoro::Task<std::string> failed = provider->recover();
  preparations.fail(runtimeFailure("web_process_exited"));
  // The adapter's own code does not reach the caller of recover(): the failure arrives as
  // state_error and keeps only the text.
  EXPECT_THAT(std::move(failed), FailsWithCode("state_error", "The preview failed."));

  QCoro::Task<std::string> plain = provider->recover();
  preparations.fail(std::make_exception_ptr(std::runtime_error("")));
  EXPECT_THAT(std::move(plain), FailsWithCode("state_error", "Preview could not be prepared."));
  provider->dispose();
}

TEST(PanelPreviewProvider, TheSetupRequestIsSentOnceAndMayBeTriedAgainAfterAFailure) {
  std::vector<std::string> sent;
  bool failSend = true;
  PanelPreviewProviderImpl::Callbacks callbacks;
  // sent and failSend are captured by reference, so they are declared before the provider and
  // flipping failSend changes the next request. The throw sits in a coroutine, so it reaches the
  // provider through the awaited task and not from the call itself.
  callbacks.sendMainChatMessage = [&sent, &failSend](std::string message) -> QCoro::Task<void> {
    if (failSend) throw Error("unavailable", "Main Chat is busy.");
    sent.push_back(std::move(message));
    co_return;
  };
  // Only the Main Chat callback is set and open() is never called: the setup request does not
  // depend on a preparation.
  const auto provider = PanelPreviewProviderImpl::make(std::move(callbacks), true);
  provider->requestSetup("Setup a preview");
  EXPECT_EQ(provider->state().sendState, PanelPreviewSendState::failed);
  EXPECT_EQ(PanelPreviewPresentation::setupNote(PanelPreviewSendState::failed),
            PanelPreviewString::setupFailed);
  failSend = false;
  provider->requestSetup("Setup a preview");
  // The request before this one was sent, so this one is dropped. The first attempt threw before
  // its push_back, which leaves exactly one message in sent.
  provider->requestSetup("Setup a preview");
  EXPECT_EQ(provider->state().sendState, PanelPreviewSendState::sent);
  EXPECT_EQ(sent.size(), 1u);
  provider->dispose();
}

}  // namespace panel_preview_provider_test
}  // namespace trevix
