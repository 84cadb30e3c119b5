#include "platform/host/qt_keychain_host_secret_store.h"

#include "base/clock.h"
#include "platform/scoped_environment.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>

#include <fstream>

namespace trevix {
namespace {

#ifdef TREVIX_HAVE_QTKEYCHAIN
// Without a session bus there is no keyring: each call fails with a sentence, nothing is stored
// elsewhere in its place.
TEST(QtKeychainHostSecretStore, AnUnreachableKeyringIsAClearFailure) {
  test::ScopedEnvironment env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/trevix-test-bus");
  ManualClock clock;
  QtKeychainHostSecretStore store(clock, "app.trevix.rivu.test");
  const SecretRead read = test::runTask(store.read(kHostProofAccount));
  EXPECT_EQ(read.kind, SecretRead::Kind::Failed);
  EXPECT_FALSE(read.error.empty());
  const SecretAdd add = test::runTask(store.add(kHostProofAccount, "secret"));
  EXPECT_EQ(add.kind, SecretAdd::Kind::Failed);
  EXPECT_EQ(add.error.rfind("The user's keyring", 0), 0u) << add.error;
}

// A session bus of the test's own that offers no Secret Service and can start none.
class BusWithoutKeyring {
 public:
  explicit BusWithoutKeyring(const std::filesystem::path& folder) {
    const std::filesystem::path config = folder / "session.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << folder.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(30'000)) return;
    QDeadlineTimer deadline(30'000);
    while (!m_daemon.canReadLine() && !deadline.hasExpired() &&
           m_daemon.state() == QProcess::Running) {
      m_daemon.waitForReadyRead(500);
    }
    if (m_daemon.canReadLine()) m_address = m_daemon.readLine().trimmed().toStdString();
  }
  ~BusWithoutKeyring() {
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(30'000)) m_daemon.kill();
    m_daemon.waitForFinished(30'000);
  }
  const std::string& address() const { return m_address; }

 private:
  QProcess m_daemon;
  std::string m_address;
};

// A desktop whose bus has no Secret Service: the failure says that the keyring is missing, so the
// window can say what to install or start.
TEST(QtKeychainHostSecretStore, ABusWithoutASecretServiceIsAMissingKeyring) {
  test::TempDir temp;
  BusWithoutKeyring bus(temp.path());
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine";
  test::ScopedEnvironment env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ManualClock clock;
  QtKeychainHostSecretStore store(clock, "app.trevix.rivu.test");
  const SecretRead read = test::runTask(store.read(kHostProofAccount));
  EXPECT_EQ(read.kind, SecretRead::Kind::Failed);
  EXPECT_TRUE(read.keyringMissing) << read.error;
  EXPECT_NE(read.error.find("Secret Service"), std::string::npos) << read.error;
  const SecretAdd add = test::runTask(store.add(kHostProofAccount, "secret"));
  EXPECT_EQ(add.kind, SecretAdd::Kind::Failed);
  EXPECT_TRUE(add.keyringMissing) << add.error;
}
#endif

}  // namespace
}  // namespace trevix
