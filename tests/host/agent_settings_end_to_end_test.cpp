// The global settings' agent section as the program composes it, on the embedded backend with the
// agents' stand-ins: this machine hosts, the sheet shows Codex and Claude Rivu with the state
// their tools report, and turning Codex off writes the workspace settings through the backend,
// which the account's availability provider then follows.

#include "program_window_fixture.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/runs/hosted_ticket_fixture.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "feature_composition.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/scoped_environment.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtQml/QJSValue>
#include <QtCore/QMetaObject>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class AgentSettingsEndToEndTest : public test::ProgramWindowTest {
 protected:
  void SetUp() override {
    test::useHostFolders(environment, temp.path());
    environment.unset("TREVIX_RIVU_PREVIEW_RUNTIME");
    environment.unset("TREVIX_RIVU_AGENT_PREVIEW_SESSION");
    test::writeFile(temp.path() / "codex.json", toJson(test::finishingWorkerScenario(false)));
    test::writeFile(temp.path() / "claude.json", "{}");
    environment.set("TREVIX_CODEX_STAND_IN_SCENARIO", (temp.path() / "codex.json").string());
    environment.set("TREVIX_CLAUDE_STAND_IN_SCENARIO", (temp.path() / "claude.json").string());
    RivuCacheRetentionWorker::prepareCacheRoot(clock, (temp.path() / "cache").string(), false);
    morePeers = [this](ProgramPeers& peers) {
      peers.installIdentities = installStore;
      peers.coordinators = coordinators;
      peers.codex.executable = TREVIX_CODEX_STAND_IN;
      peers.codex.remoteServerUrl = "";
      peers.codex.temporaryFolder = temp.path().string();
      peers.claude.executable = TREVIX_CLAUDE_STAND_IN;
      peers.claude.temporaryFolder = temp.path().string();
    };
  }
  void TearDown() override {
    // The window and the graph go first; its host then closes through the backend, which
    // outlives it.
    launch->setSurface(nullptr);
    flushEvents();
    bindings.reset();
    scope.reset();
    EXPECT_TRUE(coordinators->awaitDisposal(30s));
  }

  // Real processes answer in real time; the program's timers move on meanwhile.
  template <typename Predicate>
  bool settleUntil(Predicate done) {
    return test::spinUntil(
        [&] {
          advance(10ms);
          return done();
        },
        30s);
  }
  // The left pane's settings control, as a person opens it.
  bool openGlobalSettings() {
    QQuickItem* panel = named(QStringLiteral("trevix-code-left-panel"));
    if (!panel) return false;
    QVariant route;
    QMetaObject::invokeMethod(panel, "openGlobalSettings", Q_RETURN_ARG(QVariant, route));
    advance(600ms);
    return shown(QStringLiteral("trevix-code-global-settings-sheet"));
  }
  QString statusOf(const char* backend) const {
    QQuickItem* row = named(QStringLiteral("trevix-code-agent-backend-row-%1").arg(
        QLatin1String(backend)));
    QQuickItem* status =
        row ? qobject_cast<QQuickItem*>(
                  test::findNamed(row, QStringLiteral("trevix-code-agent-backend-status-text")))
            : nullptr;
    return status ? status->property("text").toString() : QString();
  }
  Value storedSettings() const {
    const StoredDocument document =
        server->documents()->readTrusted(contract::accountPath(accountId));
    if (!document.data) return Value();
    return toValue(*document.data).value("workspaceSettings", Value());
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  std::shared_ptr<test::MemoryInstallIdentityStore> installStore =
      std::make_shared<test::MemoryInstallIdentityStore>();
  std::shared_ptr<HostCoordinators> coordinators = std::make_shared<HostCoordinators>();
};

TEST_F(AgentSettingsEndToEndTest, TheSheetShowsBothBackendsAndTurningCodexOffIsStoredAndFollowed) {
  aliceWithAPlannedTicket();
  showProject();
  const std::shared_ptr<AgentAvailabilityProvider> agents = bindings->features()->agents();
  ASSERT_NE(agents, nullptr);
  // Hosting is on by default: this machine registers and its tools are probed.
  ASSERT_TRUE(settleUntil([&] { return agents->canConfigureHost(); }));

  ASSERT_TRUE(openGlobalSettings());
  ASSERT_TRUE(settleUntil([&] {
    return statusOf("codex") == QStringLiteral("Ready") &&
           statusOf("claude") == QStringLiteral("Ready");
  })) << statusOf("codex").toStdString() << " / " << statusOf("claude").toStdString();
  // Codex, signed in with usage left, may take work.
  ASSERT_TRUE(settleUntil([&] { return agents->agentBackendEligible("codex"); }));

  QQuickItem* toggle = named(QStringLiteral("trevix-code-agent-backend-enabled-codex"));
  ASSERT_NE(toggle, nullptr);
  QJSValue turn = toggle->property("onChangedAction").value<QJSValue>();
  ASSERT_TRUE(turn.isCallable());
  turn.call({QJSValue(false)});
  ASSERT_TRUE(settleUntil([&] {
    const Value settings = storedSettings();
    return settings.is_object() && settings.value("codexBackendEnabled", true) == false;
  }));
  EXPECT_EQ(storedSettings().value("claudeBackendEnabled", false), true);
  EXPECT_TRUE(settleUntil([&] { return agents->settings().codexBackendEnabled == false; }));
  EXPECT_FALSE(agents->agentBackendEligible("codex"));
  EXPECT_FALSE(toggle->property("value").toBool());
}

TEST_F(AgentSettingsEndToEndTest, TheTicketWorkProfileRowOpensTheSheetWhoseTierChoicesAreStored) {
  aliceWithAPlannedTicket();
  showProject();
  const std::shared_ptr<AgentAvailabilityProvider> agents = bindings->features()->agents();
  ASSERT_NE(agents, nullptr);
  ASSERT_TRUE(settleUntil([&] { return agents->canConfigureHost(); }));
  ASSERT_TRUE(openGlobalSettings());
  ASSERT_TRUE(settleUntil([&] { return shown(QStringLiteral("trevix-code-global-settings-ticket-work")); }));

  press(QStringLiteral("trevix-code-global-settings-ticket-work"));
  ASSERT_TRUE(settleUntil([&] { return shown(QStringLiteral("trevix-code-ticket-work-profile-sheet")); }));
  QObject* sheet = named(QStringLiteral("trevix-code-ticket-work-profile-sheet"))
                       ->property("sheet")
                       .value<QObject*>();
  ASSERT_NE(sheet, nullptr);
  QMetaObject::invokeMethod(sheet, "selectView", Q_ARG(QString, QStringLiteral("ticketComplexity")));
  QMetaObject::invokeMethod(
      sheet, "choose", Q_ARG(QString, QStringLiteral("complex")),
      Q_ARG(QVariant, QVariantMap({{QStringLiteral("model"), QStringLiteral("gpt-5.6-terra")},
                                   {QStringLiteral("reasoning"), QStringLiteral("high")}})));
  EXPECT_TRUE(settleUntil([&] {
    return agents->settings().ticketWorkProfile.assignmentFor("codex", "complex") ==
           std::optional(RivuWorkTierAssignment{"gpt-5.6-terra", "high"});
  })) << storedSettings().dump();
}

}  // namespace
}  // namespace trevix
