/*
 * Checks how a host gets an installation identity and a proof that stay the same across launches,
 * and how each way of failing is named. A caller offers a candidate; it is checked, the keyring is
 * read, and the candidate is stored only if nothing is there yet, so the first stored value wins.
 * Most tests use an in-memory keyring that can be told to fail, reached directly or through a
 * method channel. Others put hand-written channel handlers in its place, or a shell script that
 * plays the macOS command. Failures are compared by code and message, and on the channel also by
 * their details.
 */
#include "platform/host/rivu_host_identity_service.h"

#include "base/async/future.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "platform/host/host_keychain_channel.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/host/rivu_mac_os_keychain_host_install_identity_store.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace trevix {
namespace {

using test::runTask;

// A failure given as "<code>: <message>".
auto failsWith(const std::string& codeAndMessage) {
  // Splits at the first separator, so a message may contain further colons. The text must contain
  // ": ", and the 2 skips exactly those two characters: "odd_failure: The native..." gives the
  // code odd_failure and a message that starts at "The".
  const std::size_t colon = codeAndMessage.find(": ");
  return test::FailsWithCode(codeAndMessage.substr(0, colon), codeAndMessage.substr(colon + 2));
}

// Made of 26 lower-case letters, 10 capitals, 4 digits and the last three characters, which bring
// in both "_" and "-". The tests below derive their bad proofs from it by dropping, adding or
// replacing one character.
const std::string kProof = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z";  // 43 characters

TEST(RivuIdentifierGenerator, MakesAndRecognisesIdentifiers) {
  // One set holds both kinds of value, so after 50 rounds it has 100 entries. A repeat makes
  // insert return false and fails the test.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string uuid = RivuIdentifierGenerator::uuidV4();
    EXPECT_TRUE(RivuIdentifierGenerator::isUuidV4(uuid)) << uuid;
    const std::string proof = RivuIdentifierGenerator::hostProof();
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_TRUE(RivuIdentifierGenerator::isHostProof(proof)) << proof;
    EXPECT_TRUE(seen.insert(uuid).second);
    EXPECT_TRUE(seen.insert(proof).second);
  }
  // Surrounding blanks and capitals are tolerated when an identifier is recognised.
  EXPECT_TRUE(RivuIdentifierGenerator::isUuidV4("  3F2504E0-4F89-41D3-9A0C-0305E82C3301 \n"));
  // Each entry breaks one thing: the version digit is 1 instead of 4, the variant digit is 7
  // instead of one of 8, 9, a or b, the hyphens are gone, the text is empty, or the last character
  // is not a hex digit.
  for (const char* bad :
       {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-41d3-7a0c-0305e82c3301",
        "3f2504e04f8941d39a0c0305e82c3301", "", "3f2504e0-4f89-41d3-9a0c-0305e82c330g"}) {
    EXPECT_FALSE(RivuIdentifierGenerator::isUuidV4(bad)) << bad;
  }
  // The ordinary check ignores blanks around a proof; the exact one refuses even a single leading
  // space.
  EXPECT_TRUE(RivuIdentifierGenerator::isHostProof(" " + kProof + "\n"));
  EXPECT_FALSE(RivuIdentifierGenerator::isExactHostProof(" " + kProof));
  // The first two have the wrong length, 42 and 44. The other three keep 43 characters but end in
  // one that belongs to ordinary or padded base64, which a proof may not contain.
  for (const std::string& bad : {kProof.substr(1), kProof + "A", kProof.substr(1) + "+",
                                 kProof.substr(1) + "/", kProof.substr(1) + "="}) {
    EXPECT_FALSE(RivuIdentifierGenerator::isHostProof(bad)) << bad;
  }
}

TEST(RivuHostLaunchIdentity, AnEmptyProofFailsOnRead) {
  // An empty proof is accepted here and the host id stays readable; the failure comes only when
  // the proof is asked for.
  const RivuHostLaunchIdentity identity("h", "s", "");
  EXPECT_EQ(identity.hostId(), "h");
  EXPECT_THAT(
      [&] { (void)identity.hostProof(); },
      test::ThrowsCode<PlatformStateError>(
          ::testing::_, "This Mac launch predates host-proof enrollment and must restart."));
}

// Wires the in-memory keyring to both paths under test: the store gets it directly for the install
// identity, and the channel handler answers from the same object for the proof. A test can
// therefore arrange contents or failures in one place and count the calls there afterwards.
class KeyringTest : public ::testing::Test {
 protected:
  KeyringTest() { HostKeychainChannel::registerOn(hub, secrets); }

  std::string resolve(const std::string& candidate) { return runTask(store.resolve(candidate)); }

  // Members are initialised in this order, and the later ones are built from the earlier: the
  // channel needs the hub, the store needs the keyring and the channel, and the service needs the
  // store. Reordering them would hand out objects that do not exist yet.
  ChannelHub hub;
  std::shared_ptr<InMemoryHostSecretStore> secrets = std::make_shared<InMemoryHostSecretStore>();
  MethodChannel channel{hub, HostKeychainChannel::kChannel};
  KeyringHostInstallIdentityStore store{secrets, channel};
  RivuHostIdentityService service{store};
};

TEST_F(KeyringTest, TheFirstStoredInstallIdentityWins) {
  // The candidate is padded and in capitals, but the answer is trimmed and in lower case. The
  // second call offers a different identifier and still gets the first, and the single add shows
  // that it wrote nothing.
  const std::string first = "  3F2504E0-4F89-41D3-9A0C-0305E82C3301 ";
  EXPECT_EQ(resolve(first), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(resolve(RivuIdentifierGenerator::uuidV4()), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(secrets->addCount, 1);
  // A malformed candidate is refused even though a good identity is already stored and could have
  // been returned.
  EXPECT_THAT(
      store.resolve("not-a-uuid"),
      failsWith(
          "invalid_candidate_install_id: The candidate host installation identity is invalid."));
}

TEST_F(KeyringTest, InstallIdentityFailures) {
  // A damaged stored identity is reported as an error; the valid candidate is not handed back in
  // its place.
  secrets->put(kInstallIdentityAccount, "garbage");
  EXPECT_THAT(
      store.resolve(RivuIdentifierGenerator::uuidV4()),
      failsWith("invalid_keychain_install_identity: The Keychain host installation identity is "
                "invalid."));

  // Starts again with an empty keyring, because the add failures below are reached only when the
  // read finds no item.
  secrets = std::make_shared<InMemoryHostSecretStore>();
  KeyringHostInstallIdentityStore fresh(secrets, channel);
  // The keyring's own words are trimmed before they become the message, so " locked \n" is shown
  // as "locked". An empty error, as in the next step, gives a fixed sentence instead.
  secrets->readFailure = SecretRead{SecretRead::Kind::Failed, {}, " locked \n", 3};
  EXPECT_THAT(fresh.resolve(RivuIdentifierGenerator::uuidV4()),
              failsWith("keychain_install_identity_read_failed: locked"));
  secrets->readFailure = SecretRead{SecretRead::Kind::Failed, {}, "", 3};
  EXPECT_THAT(
      fresh.resolve(RivuIdentifierGenerator::uuidV4()),
      failsWith(
          "keychain_install_identity_read_failed: The host installation identity could not be "
          "read from Keychain."));
  // The read has to work again, and find nothing, before the resolution gets as far as adding.
  secrets->readFailure.reset();
  secrets->addFailure = SecretAdd{SecretAdd::Kind::Failed, "no keyring", 1};
  EXPECT_THAT(fresh.resolve(RivuIdentifierGenerator::uuidV4()),
              failsWith("keychain_install_identity_write_failed: no keyring"));
  secrets->addFailure = SecretAdd{SecretAdd::Kind::Failed, "", 1};
  EXPECT_THAT(
      fresh.resolve(RivuIdentifierGenerator::uuidV4()),
      failsWith(
          "keychain_install_identity_write_failed: The host installation identity could not be "
          "stored in Keychain."));
}

TEST_F(KeyringTest, AScriptedFailureAnswersEveryAttemptAlike) {
  // A scripted failure stays in force until the test resets it. If a resolution moved the text out
  // of it, the second attempt would find an empty error and answer with the fixed sentence instead
  // of "locked".
  secrets->readFailure = SecretRead{SecretRead::Kind::Failed, {}, " locked \n", 3};
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(store.resolve(RivuIdentifierGenerator::uuidV4()),
                failsWith("keychain_install_identity_read_failed: locked"));
  }
  // The script still holds the untrimmed text, so trimming happened on a copy.
  EXPECT_EQ(secrets->readFailure->error, " locked \n");

  secrets->readFailure.reset();
  secrets->addFailure = SecretAdd{SecretAdd::Kind::Failed, "no keyring", 1};
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(store.resolve(RivuIdentifierGenerator::uuidV4()),
                failsWith("keychain_install_identity_write_failed: no keyring"));
  }
  EXPECT_EQ(secrets->addFailure->error, "no keyring");
}

// A keyring that is missing altogether fails the identity and the proof with the one code the
// window names, reading or adding, and with the keyring's own sentence.
TEST_F(KeyringTest, AMissingKeyringFailsWithItsOwnCode) {
  const std::string missing = "The user's keyring is missing.";
  const std::string expected = std::string(kHostKeyringMissingCode) + ": " + missing;
  // The final true marks the keyring as missing. That flag changes the code for both identity and
  // proof, and lets the keyring's sentence through, where an ordinary failure to read the proof
  // gives a fixed sentence.
  secrets->readFailure = SecretRead{SecretRead::Kind::Failed, {}, missing, 5, true};
  EXPECT_THAT(store.resolve(RivuIdentifierGenerator::uuidV4()), failsWith(expected));
  EXPECT_THAT(store.resolveProof(kProof), failsWith(expected));
  secrets->readFailure.reset();
  secrets->addFailure = SecretAdd{SecretAdd::Kind::Failed, missing, 5, true};
  EXPECT_THAT(store.resolve(RivuIdentifierGenerator::uuidV4()), failsWith(expected));
}

TEST_F(KeyringTest, StartLaunchKeepsHostAndProofAndMakesNewSessions) {
  // Two launches on one keyring: the first fills it and the second finds both values there. Only
  // the session identifier is made anew each time, and the host id is the install identity itself.
  const RivuHostLaunchIdentity one = runTask(service.startLaunch());
  const RivuHostLaunchIdentity two = runTask(service.startLaunch());
  EXPECT_EQ(one.hostId(), two.hostId());
  EXPECT_EQ(one.hostProof(), two.hostProof());
  EXPECT_NE(one.sessionId(), two.sessionId());
  EXPECT_TRUE(RivuIdentifierGenerator::isUuidV4(one.sessionId()));
  EXPECT_TRUE(RivuIdentifierGenerator::isHostProof(one.hostProof()));
  EXPECT_EQ(secrets->stored(kHostProofAccount), one.hostProof());
  EXPECT_EQ(runTask(service.resolveInstallId()), one.hostId());
}

TEST_F(KeyringTest, TheKeychainChannelAnswersWithItsCodes) {
  const auto proof = [&](const std::string& candidate) { return store.resolveProof(candidate); };
  EXPECT_THAT(proof("short"),
              failsWith("invalid_candidate_host_proof: The candidate Mac host proof is invalid."));

  // Still 43 bytes long, so the length cannot be what is refused. The byte 0xff never occurs in
  // valid UTF-8, and such a stored value must end in this named failure too.
  secrets->put(kHostProofAccount, "\xff" + kProof.substr(1));
  EXPECT_THAT(proof(kProof),
              failsWith("invalid_keychain_host_proof: The Keychain Mac host proof is invalid."));

  // Each row prepares a keyring and names the failure and the status number it must give. The
  // keyring's text "denied" does not appear in the message; only its number travels on, in the
  // details. With dropAdds the add appears to work but leaves nothing behind, so the read that
  // follows is what fails. The last row stores 44 characters, one too many.
  const struct {
    std::function<void(InMemoryHostSecretStore&)> arrange;
    std::string expected;
    Value details;
  } rows[] = {
      {[](InMemoryHostSecretStore& s) {
         s.readFailure = SecretRead{SecretRead::Kind::Failed, {}, "denied", -25293};
       },
       "keychain_host_proof_read_failed: The Mac host proof could not be read from Keychain.",
       Value(-25293)},
      {[](InMemoryHostSecretStore& s) {
         s.addFailure = SecretAdd{SecretAdd::Kind::Failed, "denied", -25293};
       },
       "keychain_host_proof_write_failed: The Mac host proof could not be stored in Keychain.",
       Value(-25293)},
      {[](InMemoryHostSecretStore& s) { s.addAnswersDuplicate = true; },
       "keychain_host_proof_write_failed: The Mac host proof could not be stored in Keychain.",
       Value(-25299)},
      {[](InMemoryHostSecretStore& s) { s.dropAdds = true; },
       "keychain_host_proof_read_after_write_failed: The stored Mac host proof could not be read.",
       Value(-25300)},
      {[](InMemoryHostSecretStore& s) { s.put(kHostProofAccount, kProof + "="); },
       "invalid_keychain_host_proof: The Keychain Mac host proof is invalid.", Value(-26275)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    // The loop keeps its own pointer to the keyring, since the registered handler does not keep it
    // alive.
    auto fresh = std::make_shared<InMemoryHostSecretStore>();
    row.arrange(*fresh);
    ChannelHub otherHub;
    HostKeychainChannel::registerOn(otherHub, fresh);
    // Every row is asked twice: through the library function for code and message, then on the
    // bare channel for the details. The arranged fault must therefore still stand at the second
    // call.
    EXPECT_THAT(resolveHostProofThroughChannel(
                    MethodChannel(otherHub, HostKeychainChannel::kChannel), kProof),
                failsWith(row.expected));
    EXPECT_THAT(MethodChannel(otherHub, HostKeychainChannel::kChannel)
                    .invokeMethod("resolveHostProof", Value{{"candidate", kProof}}),
                test::FailsWithErrorThat<ChannelError>(
                    ::testing::Property(&ChannelError::details, row.details)));
  }

  // The details carry the keyring's status number.
  auto denied = std::make_shared<InMemoryHostSecretStore>();
  denied->readFailure = SecretRead{SecretRead::Kind::Failed, {}, "denied", -25293};
  ChannelHub deniedHub;
  HostKeychainChannel::registerOn(deniedHub, denied);
  EXPECT_THAT(MethodChannel(deniedHub, HostKeychainChannel::kChannel)
                  .invokeMethod("resolveHostProof", Value{{"candidate", kProof}}),
              test::FailsWithErrorThat<ChannelError>(
                  ::testing::Property(&ChannelError::details, Value(-25293))));

  // A store that is gone, and a method the channel does not know.
  ChannelHub goneHub;
  // The pointer passed in is the only owner and ends with this statement, so the keyring is gone
  // before the first call. The handler must answer with a failure of its own, and real callers
  // have to hold the keyring for as long as the channel is used.
  HostKeychainChannel::registerOn(goneHub, std::make_shared<InMemoryHostSecretStore>());
  EXPECT_THAT(
      resolveHostProofThroughChannel(MethodChannel(goneHub, HostKeychainChannel::kChannel), kProof),
      failsWith("host_keychain_unavailable: The Mac host Keychain service is unavailable."));
  EXPECT_THROW(runTask(channel.invokeMethod("deleteHostProof", Value::object())),
               MethodNotImplemented);
}

TEST_F(KeyringTest, ADuplicateAddReturnsTheFirstWritersProof) {
  const std::string first = RivuIdentifierGenerator::hostProof();
  // The proof is in place before the resolution starts, so the candidate loses and the stored
  // value comes back.
  secrets->put(kHostProofAccount, first);
  EXPECT_EQ(runTask(store.resolveProof(kProof)), first);
}

TEST_F(KeyringTest, AMalformedCandidateLeavesTheKeyringUntouched) {
  // The bad candidates cover a wrong length, characters outside the alphabet, padding and a
  // number. The empty object stands for a missing candidate, and the last entry for arguments that
  // are no map at all.
  const Value candidates[] = {
      Value(kProof.substr(1)),        Value(kProof + "A"),           Value("+" + kProof.substr(1)),
      Value("/" + kProof.substr(1)),  Value(kProof.substr(1) + "="), Value(42),
      Value::object(),                Value("not a map")};
  for (const Value& candidate : candidates) {
    SCOPED_TRACE(candidate.dump());
    // The last two entries are sent as the whole argument; the others are wrapped under
    // "candidate".
    const Value arguments =
        candidate.is_object() || candidate == Value("not a map") ? candidate
                                                                 : Value{{"candidate", candidate}};
    // The details are empty because no keyring status exists yet: the refusal comes from the
    // candidate alone.
    EXPECT_THAT(channel.invokeMethod(HostKeychainChannel::kResolveHostProof, arguments),
                test::FailsWithErrorThat<ChannelError>(::testing::AllOf(
                    ::testing::Property(&ChannelError::code, "invalid_candidate_host_proof"),
                    ::testing::Property(&ChannelError::details, Value()))));
  }
  // Both counts stay at 0, which proves that the check runs before the keyring is read or written.
  EXPECT_EQ(secrets->readCount, 0);
  EXPECT_EQ(secrets->addCount, 0);
}

TEST_F(KeyringTest, TheFirstStoredProofWinsOverEveryLaterCandidate) {
  const std::string first = RivuIdentifierGenerator::hostProof();
  EXPECT_EQ(runTask(store.resolveProof(first)), first);
  EXPECT_EQ(runTask(store.resolveProof(RivuIdentifierGenerator::hostProof())), first);
  // Two resolutions but one add: the second candidate was never written.
  EXPECT_EQ(secrets->addCount, 1);
  EXPECT_EQ(secrets->stored(kHostProofAccount), first);
}

// A keyring that replaces on add and answers on a later turn, as the desktop's does: two
// resolutions at once, in one process or in two launches that share the lock file, both get the
// proof that stays stored, the first stored one.
TEST(HostKeychainRace, ConcurrentResolutionsAllGetTheFirstStoredProof) {
  const test::TempDir temp;
  // The test does not create the "support" folder, so the lock file can exist at the end only if
  // the code under test makes the folder as well.
  const std::filesystem::path lockFile = temp.path() / "support" / HostKeychainChannel::kLockFileName;
  for (const bool twoLaunches : {false, true}) {
    SCOPED_TRACE(twoLaunches ? "two launches" : "one process");
    auto keyring = std::make_shared<InMemoryHostSecretStore>();
    // With replacement on add, an uncoordinated second add would overwrite the first, and the
    // first caller would be left with a proof that is no longer stored. Yielding gives the other
    // resolution a chance to run between one caller's read and its add.
    keyring->replacesOnAdd = true;
    keyring->yields = true;
    // Two hubs over one keyring and one lock file stand for two launches; using only the first hub
    // stands for one process.
    ChannelHub first;
    ChannelHub second;
    HostKeychainChannel::registerOn(first, keyring, lockFile);
    HostKeychainChannel::registerOn(second, keyring, lockFile);
    const std::string one = RivuIdentifierGenerator::hostProof();
    const std::string other = RivuIdentifierGenerator::hostProof();
    // Both calls are started before either is waited for, so they really overlap.
    Future<Value> a = toFuture(MethodChannel(first, HostKeychainChannel::kChannel)
                                   .invokeMethod(HostKeychainChannel::kResolveHostProof,
                                                 Value{{"candidate", one}}));
    Future<Value> b = toFuture(MethodChannel(twoLaunches ? second : first,
                                             HostKeychainChannel::kChannel)
                                   .invokeMethod(HostKeychainChannel::kResolveHostProof,
                                                 Value{{"candidate", other}}));
    ASSERT_TRUE(test::spinUntil([&] { return a.isDone() && b.isDone(); }));
    // In one process the later call joins the first's flight; two launches take the lock in
    // either order, and whichever stored first wins for both.
    const std::string stored = twoLaunches ? a.result().get<std::string>() : one;
    EXPECT_THAT(stored, ::testing::AnyOf(one, other));
    EXPECT_EQ(a.result(), Value(stored));
    EXPECT_EQ(b.result(), Value(stored));
    EXPECT_EQ(keyring->stored(kHostProofAccount), stored);
    // The loser must find the winner's proof and return it without an add of its own.
    EXPECT_EQ(keyring->addCount, 1);
  }
  // Only the owner may read and write the lock file, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(lockFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The library's side against native programs that answer in every way.
TEST(ResolveHostProofThroughChannel, TurnsNativeAnswersIntoItsFailures) {
  // Each row installs its own handler, so these answers come from no keyring at all and show only
  // how the calling side translates them.
  const struct {
    std::string name;
    std::function<void(ChannelHub&)> serve;
    std::string expected;
  } rows[] = {
      {"no handler", [](ChannelHub&) {},
       "keychain_bridge_unavailable: The native Mac Keychain service is unavailable."},
      {"not implemented",
       [](ChannelHub& hub) {
         hub.setMethodHandler(HostKeychainChannel::kChannel,
                              [](std::string, Value) -> QCoro::Task<Value> {
                                throw MethodNotImplemented();
                                // Never reached, but its presence makes the lambda a coroutine.
                                // The exception is then kept in the task and surfaces when that is
                                // awaited, as it would from a real handler.
                                co_return Value();
                              });
       },
       "keychain_bridge_unavailable: The native Mac Keychain service is unavailable."},
      {"native error",
       [](ChannelHub& hub) {
         hub.setMethodHandler(HostKeychainChannel::kChannel,
                              [](std::string, Value) -> QCoro::Task<Value> {
                                // A native error that has a message passes through unchanged, code
                                // and text.
                                throw ChannelError("keychain_host_proof_read_failed", "Denied.");
                                co_return Value();
                              });
       },
       "keychain_host_proof_read_failed: Denied."},
      {"native error without message",
       [](ChannelHub& hub) {
         hub.setMethodHandler(HostKeychainChannel::kChannel,
                              [](std::string, Value) -> QCoro::Task<Value> {
                                // With no message the code is kept and a general sentence fills
                                // the gap.
                                throw ChannelError("odd_failure", "");
                                co_return Value();
                              });
       },
       "odd_failure: The native Mac Keychain operation failed."},
      {"empty answer",
       [](ChannelHub& hub) {
         hub.setMethodHandler(
             HostKeychainChannel::kChannel,
             [](std::string, Value) -> QCoro::Task<Value> { co_return Value(""); });
       },
       "empty_keychain_identity: The native Keychain service returned an empty identity."},
      {"no answer",
       [](ChannelHub& hub) {
         // A null answer is treated just like the empty string in the row above.
         hub.setMethodHandler(HostKeychainChannel::kChannel,
                              [](std::string, Value) -> QCoro::Task<Value> { co_return Value(); });
       },
       "empty_keychain_identity: The native Keychain service returned an empty identity."},
      {"bad answer",
       [](ChannelHub& hub) {
         // The calling side checks the proof itself: "a+b" is too short and contains a "+", so it
         // is refused although the handler reported success.
         hub.setMethodHandler(
             HostKeychainChannel::kChannel,
             [](std::string, Value) -> QCoro::Task<Value> { co_return Value("a+b"); });
       },
       "invalid_keychain_host_proof: The Keychain Mac host proof is invalid."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new hub for each row, so that no handler is left over and the first row really has none.
    ChannelHub hub;
    row.serve(hub);
    EXPECT_THAT(
        resolveHostProofThroughChannel(MethodChannel(hub, HostKeychainChannel::kChannel), kProof),
        failsWith(row.expected));
  }

  ChannelHub padded;
  // Blanks around an otherwise good answer are trimmed, not refused.
  padded.setMethodHandler(
      HostKeychainChannel::kChannel,
      [](std::string, Value) -> QCoro::Task<Value> { co_return Value("  " + kProof + "\n"); });
  EXPECT_EQ(runTask(resolveHostProofThroughChannel(
                MethodChannel(padded, HostKeychainChannel::kChannel), kProof)),
            kProof);
}

// The macOS command form, against a stand-in for /usr/bin/security that keeps one item in a file.
class SecurityCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    security = (temp / "security").string();
    // The script logs its arguments, then acts on the first. A find exits with 44 if there is no
    // item; an add exits with 45 if there is one, and with 1 if a file named "refuse" exists. The
    // value is $7 because the call is: add-generic-password, -a, account, -s, service, -w, value.
    test::writeFile(
        security,
        "#!/bin/sh\n"
        "item='" +
            (temp / "item").string() +
            "'\n"
            "echo \"$*\" >> '" +
            (temp / "calls").string() +
            "'\n"
            "case \"$1\" in\n"
            "  find-generic-password)\n"
            "    [ -f \"$item\" ] || { echo 'The specified item could not be found.' >&2; exit 44; "
            "}\n"
            "    cat \"$item\"; echo; exit 0 ;;\n"
            "  add-generic-password)\n"
            "    [ -f \"$item\" ] && { echo 'The item already exists.' >&2; exit 45; }\n"
            "    [ -f '" +
            (temp / "refuse").string() +
            "' ] && { echo \"Refused to store $7.\" >&2; exit 1; }\n"
            "    printf '%s' \"$7\" > \"$item\"; exit 0 ;;\n"
            "esac\n"
            "exit 2\n");
    // The script was written as a plain file and must be made executable before the runner can
    // start it.
    std::filesystem::permissions(security, std::filesystem::perms::owner_all);
    // Built here and not with the other members, because the script's path is known only now.
    store = std::make_unique<RivuMacOsKeychainHostInstallIdentityStore>(
        runner, MethodChannel(hub, HostKeychainChannel::kChannel), security);
  }

  // The order matters: the process table needs the clock, and the runner needs both. The store
  // comes last and so is destroyed first, before the runner, the hub and the folder it works with.
  test::TempDir temp;
  std::string security;
  ManualClock clock;
  PsProcessTable table{clock};
  RivuProcessCommandRunner runner{clock, table};
  ChannelHub hub;
  std::unique_ptr<RivuMacOsKeychainHostInstallIdentityStore> store;
};

TEST_F(SecurityCommandTest, AMissingItemIsStoredOnceAndReadBackNormalised) {
  const std::string candidate = " 3F2504E0-4F89-41D3-9A0C-0305E82C3301 ";
  EXPECT_EQ(runTask(store->resolve(candidate)), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(runTask(store->resolve(RivuIdentifierGenerator::uuidV4())),
            "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  // The first resolution makes three calls: a find that exits with 44, the add, and a find that
  // reads the value back. The second needs only one find. The candidate is passed with its spaces
  // and capitals, so it is normalised when read, not when stored.
  EXPECT_EQ(test::readFile(temp / "calls"),
            "find-generic-password -a host-installation -s app.trevix.rivu.host-install -w\n"
            "add-generic-password -a host-installation -s app.trevix.rivu.host-install -w " +
                candidate +
                "\n"
                "find-generic-password -a host-installation -s app.trevix.rivu.host-install -w\n"
                "find-generic-password -a host-installation -s app.trevix.rivu.host-install -w\n");
}

TEST_F(SecurityCommandTest, FailuresCarryTheCommandsError) {
  // The file's presence alone makes the script refuse the add and repeat the candidate in its
  // error text.
  test::writeFile(temp / "refuse", "");
  // The candidate is a sensitive argument: the command's error never shows it.
  EXPECT_THAT(store->resolve(RivuIdentifierGenerator::uuidV4()),
              failsWith("keychain_install_identity_write_failed: Refused to store <redacted>."));
  // Now the find succeeds, so the add and its refusal are no longer reached and the stored text
  // itself is judged.
  test::writeFile(temp / "item", "not a uuid");
  EXPECT_THAT(
      store->resolve(RivuIdentifierGenerator::uuidV4()),
      failsWith("invalid_keychain_install_identity: The Keychain host installation identity is "
                "invalid."));
  // No program exists at this path, so there is no error output to quote and the fixed sentence is
  // used.
  RivuMacOsKeychainHostInstallIdentityStore missing(
      runner, MethodChannel(hub, HostKeychainChannel::kChannel), (temp / "none").string());
  EXPECT_THAT(
      missing.resolve(RivuIdentifierGenerator::uuidV4()),
      failsWith(
          "keychain_install_identity_read_failed: The host installation identity could not be "
          "read from Keychain."));
}

}  // namespace
}  // namespace trevix
