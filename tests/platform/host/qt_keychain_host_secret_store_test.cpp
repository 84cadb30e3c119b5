#include "platform/host/qt_keychain_host_secret_store.h"

#include "base/clock.h"
#include "platform/scoped_environment.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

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
#endif

}  // namespace
}  // namespace trevix
