#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace trevix {
namespace foundation_worker_environment_test {

// A worker runs with full access: the process it starts sees none of the application's secrets
// or settings, only what an ordinary shell of the user would have.
class FoundationWorkerEnvironmentTest : public test::ManualClockTest {
 protected:
  // The environment the stand-in reported when the client started it.
  Value reportedEnvironment(const ProcessEnvironment& variables) {
    test::writeFile(temp.path() / "scenario.json",
                    R"({"logEnvironment": true, "appServer": {"rules": [{"method": "initialize",
                       "actions": [{"result": {"userAgent": "stand-in"}}]}]}})");
    ProcessEnvironment environment = guardedWorkerProcessEnvironment(variables);
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = (temp.path() / "scenario.json").string();
    environment["TREVIX_CODEX_STAND_IN_LOG"] = (temp.path() / "stand-in.log").string();
    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = TREVIX_CODEX_STAND_IN;
    settings.remoteServerUrl = "";
    settings.environment = environment;
    settings.temporaryFolder = temp.path().string();
    const auto client = CodexAppServerClient::create(std::move(settings));
    test::runTask(client->initialize());
    test::runTask(client->dispose());
    std::ifstream log(temp.path() / "stand-in.log");
    // The log is read after dispose has finished, one JSON entry per line. The first environment
    // entry wins; with none, the null value returned below fails the test's is_object assertion.
    for (std::string line; std::getline(log, line);) {
      const Value entry = Value::parse(line);
      if (entry.value("kind", "") == "environment") return entry["environment"];
    }
    return Value();
  }

  test::TempDir temp;
  PsProcessTable processTable{clock};
  // Built from the table declared above it, so the table has to come first.
  RivuParentWatchedProcess processes{clock, processTable};
};

TEST_F(FoundationWorkerEnvironmentTest, AWorkerProcessCarriesNoneOfTheApplicationsSecrets) {
  ProcessEnvironment variables = currentProcessEnvironment();
  const std::map<std::string, std::string> secrets = {
      {"TREVIX_RIVU_CODE_HOST_PRIVATE_KEY_FILE", "/secrets/host-key.pem"},
      {"TREVIX_RIVU_BACKEND_URL", "wss://backend.example"},
      {"TREVIX_RIVU_HOST_PROOF", "proof-7f3a"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "http.extraHeader"},
      {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic token-7f3a"},
      {"GIT_CONFIG_PARAMETERS", "'http.extraheader=AUTHORIZATION: basic token-7f3a'"},
      {"GH_TOKEN", "token-7f3a"},
      {"GITHUB_TOKEN", "token-7f3a"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"GNOME_KEYRING_CONTROL", "/run/user/1000/keyring"},
  };
  for (const auto& [name, value] : secrets) variables[name] = value;
  variables["TREVIX_RIVU_GIT_GUARD_DIR"] = "/guard";
  variables["PATH"] = "/guard:/usr/bin:/bin";
  variables["LANG"] = "C.UTF-8";

  const Value reported = reportedEnvironment(variables);
  ASSERT_TRUE(reported.is_object());
  for (const auto& [name, value] : secrets) EXPECT_FALSE(reported.contains(name)) << name;
  // A secret copied under another name would slip past the name check, so the fragment shared by
  // the planted proof and tokens is searched for in each value too.
  for (const auto& [name, value] : reported.items()) {
    EXPECT_EQ(value.get<std::string>().find("7f3a"), std::string::npos) << name;
  }
  EXPECT_EQ(reported.value("PATH", ""), "/usr/bin:/bin");
  EXPECT_EQ(reported.value("LANG", ""), "C.UTF-8");
  // The default "unset" stands for a missing key, so both variables have to be present and empty,
  // not merely absent.
  EXPECT_EQ(reported.value("TREVIX_RIVU_GIT_GUARD_DIR", "unset"), "");
  EXPECT_EQ(reported.value("TREVIX_RIVU_AGENT_PREVIEW_REQUIRED", "unset"), "");
}

}  // namespace foundation_worker_environment_test
}  // namespace trevix
