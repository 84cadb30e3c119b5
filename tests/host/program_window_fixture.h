#pragma once

// The program's window on the embedded backend, composed as the program composes it: one
// ProgramComposition over test peers (a recording link opener, a scripted image dialog), its
// window scope over a shell engine whose backend is the test's, and its launch view shown in an
// offscreen window. Alice signs in by the mailed code and has a project "Shop" with one planned
// ticket, in an organization that allows automatic merging unless a test says otherwise.

#include "program_composition.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/notifications/desktop_notification_service.h"
#include "shell/launch/launch_surface.h"
#include "shell/launch/window_scope.h"
#include "shell/navigation/appearance_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/startup/shell_engine.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/launch_view.h"
#include "shell/views/workspace_view.h"
#include "support/email_sign_in_fixture.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtGui/QKeyEvent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

// The client options of the backend tests, as a public door to them.
struct ProgramBackendOptions : EmbeddedBackendTest {
  using EmbeddedBackendTest::clientOptions;
};

class ProgramWindowTest : public QuickFixture {
 protected:
  ProgramWindowTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    engine->rootContext()->setContextProperty(QStringLiteral("testLaunch"), launch);
    shellEngine->setBackend(backend);
  }
  ~ProgramWindowTest() override {
    // What went to the debug log tells why a step never came.
    if (HasFailure()) {
      for (const std::string& line : logSink->lines())
        std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    launch->setSurface(nullptr);
    flushEvents();
    scope.reset();
    flushEvents();
  }

  // The program's composition over this test's peers.
  ProgramComposition composition() {
    ProgramPeers peers{.clock = &clock,
                       .log = shellEngine->log(),
                       .channels = channels,
                       .preferences = shellEngine->preferences(),
                       .extensions = extensions,
                       .desktop = desktop,
                       .openUrl = [this](std::string address) -> QCoro::Task<void> {
                         openedLinks.push_back(std::move(address));
                         co_return;
                       },
                       .photoDialog = [this](int) -> QCoro::Task<std::vector<MediaFile>> {
                         ++photoDialogs;
                         co_return chosenPhotos;
                       }};
    if (morePeers) morePeers(peers);
    return ProgramComposition(std::move(peers));
  }
  // A test's own peers over the ones above (the agents' stand-ins, a host's identity).
  std::function<void(ProgramPeers&)> morePeers;

  // Alice signs in by the mailed code, which makes her personal organization.
  void aliceSignsIn() {
    const RivuOtpRequestResult requested =
        runTask(otp.requestEmailOtp(kDevice, kAddress, "program-window-request-1"));
    runTask(otp.verifyEmailOtp({.challengeId = requested.challenge.challengeId,
                                .code = mailedCodeIn(server->mailboxFolder(), kAddress),
                                .deviceId = kDevice,
                                .email = kAddress,
                                .idempotencyKey = "program-window-verify-1"}));
    ASSERT_TRUE(auth->currentUser());
    accountId = auth->currentUser()->uid;
    organizationId = "personal-" + accountId;
  }

  // Alice signs in and has a project with one planned ticket; unless said otherwise her
  // organization already allows automatic merging, as it does once she allowed it.
  void aliceWithAPlannedTicket(bool allowsAutomaticMerging = true) {
    aliceSignsIn();
    if (allowsAutomaticMerging) {
      runTask(foundation->resolveAutomaticMergeConsent(
          {.consentVersion = "automatic-merge-v1",
           .decision = RivuAutomaticMergeConsentDecision::accept,
           .idempotencyKey = "merge-consent-accept-program-window-1",
           .mainChatQuickFixMergePolicy = RivuMergePolicy::automatic,
           .organizationId = organizationId,
           .ticketMergePolicy = RivuMergePolicy::automatic}));
    }
    projectId = runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                                   .organizationId = organizationId,
                                                   .projectName = "Shop",
                                                   .ticketPrefix = "SHOP"}))
                    .id;
    const RivuTicketDraft draft = runTask(foundation->createTicketDraft(
        {.title = "Checkout", .organizationId = organizationId, .projectId = projectId}));
    ticketId = runTask(foundation->acceptTicketDraft({.draftId = draft.id,
                                                      .idempotencyKey = "accept-ticket-1000001",
                                                      .initialState = RivuTicketLifecycle::planned,
                                                      .organizationId = organizationId,
                                                      .projectId = projectId}))
                   .ticketId;
  }

  // The program's start-up for Alice, then its window on the launch surface.
  void showWindow() {
    runTask(shellEngine->bootstrap()->initialize(accountId));
    const ProgramComposition program = composition();
    scope = program.windowScope(shellEngine);
    appearance = program.composeLaunchView(*launch, QuilmServices::of(*engine));
    ASSERT_NE(show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        LaunchSurface { anchors.fill: parent; launch: testLaunch }
      })"),
                   1400, 900),
              nullptr);
    // As the program shows it: the account's inspection on the engine's hook, its "popSheet"
    // popping the window's top sheet.
    launch->setSurface(scope->surface(), scope->inspection(), [this] {
      const QList<ModalSheetRoute*> sheets =
          window()->contentItem()->findChildren<ModalSheetRoute*>();
      if (!sheets.isEmpty()) sheets.constLast()->maybePop();
    });
    advance(std::chrono::milliseconds(100));
  }

  // The window shows Alice's workspace with the project selected.
  void showProject() {
    showWindow();
    ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));
    bindings = scope->surface()->bindings();
    ASSERT_NE(bindings, nullptr);
    runTask(bindings->features()->navigation()->selectProject(projectId));
  }

  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(findNamed(window()->contentItem(), name));
  }
  bool shown(const QString& name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  // Moves on until `done`, within a bound for a backend that never answers.
  template <typename Predicate>
  bool waitFor(Predicate done) {
    for (int round = 0; round < 100 && !done(); ++round) advance(std::chrono::milliseconds(50));
    return done();
  }
  WorkspaceView* workspace() const { return qobject_cast<WorkspaceView*>(launch->workspace()); }

  void press(const QString& name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const QPoint centre =
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseButtonRelease, centre);
    advance(std::chrono::milliseconds(100));
  }
  void key(int code, const QString& typed) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, typed);
    QCoreApplication::sendEvent(window(), &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, typed);
    QCoreApplication::sendEvent(window(), &release);
  }
  // Types `text` into the composer and presses Enter.
  void sendFromComposer(const QString& text) {
    named(QStringLiteral("trevix-code-composer-text-field"))
        ->property("editor")
        .value<QQuickItem*>()
        ->forceActiveFocus();
    for (const QChar c : text) key(0, QString(c));
    key(Qt::Key_Return, QStringLiteral("\r"));
    advance(std::chrono::milliseconds(1));
  }
  static bool showsText(QQuickItem* item, const QString& part) {
    if (!item->isVisible()) return false;
    if (item->property("text").toString().contains(part)) return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [&](QQuickItem* child) { return showsText(child, part); });
  }

  // A small PNG on disk, as the image dialog hands it over.
  MediaFile photoFile(const std::string& name) {
    static const char kPng[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00"
        "\x00\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63"
        "\xf8\xcf\xc0\x00\x41\x0c\x70\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49"
        "\x45\x4e\x44\xae\x42\x60\x82";
    const std::filesystem::path path = photos.path() / name;
    std::ofstream(path, std::ios::binary).write(kPng, sizeof(kPng) - 1);
    return {.path = path.string(), .name = name};
  }

  static constexpr const char* kDevice = "0123456789abcdef01234567";
  static constexpr const char* kAddress = "alice@example.com";

  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  // The program's own kind of client: the server's objects served on loopback, which the
  // account's image caches download from.
  std::shared_ptr<Backend> backend =
      connectServedEmbeddedBackend(server, clock, ProgramBackendOptions::clientOptions());
  std::shared_ptr<AuthGatewayImpl> auth =
      AuthGatewayImpl::create(backend->services().authentication);
  RivuEmailOtpGatewayImpl otp{auth, backend->services().functions};
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> logSink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<ShellEngine> shellEngine = std::make_shared<ShellEngine>(
      ShellEngine::Services{.backendApp = nullptr,
                            .preferences = EmbeddedPreferencesStore::create(":memory:"),
                            .log = std::make_shared<DebugLog>(clock, logSink, Duration::zero())},
      clock);
  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  // The desktop's notifications; the platform's when left empty.
  std::shared_ptr<DesktopNotificationService> desktop;
  // The engine's developer extensions, where the account's inspection hook answers.
  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  std::unique_ptr<WindowScope> scope;
  std::shared_ptr<AppearanceProviderImpl> appearance;
  std::shared_ptr<AppAccountBindings> bindings;
  // The engine's: it goes with the views that read it.
  LaunchView* launch = new LaunchView(engine.get());
  TempDir photos;
  std::vector<std::string> openedLinks;
  std::vector<MediaFile> chosenPhotos;
  int photoDialogs = 0;
  std::string accountId;
  std::string organizationId;
  std::string projectId;
  std::string ticketId;
};

}  // namespace trevix::test
