// The program's update engine against a loopback feed signed with a key made here: a release
// found, downloaded, verified, extracted into its versioned folder and made current, and each
// kind of bad feed or archive refused with nothing installed.

#include "updates/signed_feed_update_engine.h"
#include "updates/trevix_rivu_update_user_driver.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/text.h"
#include "net/scripted_http_server.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace signed_feed_update_engine_test {

// One ustar entry: header and content padded to whole blocks.
std::string tarEntry(const std::string& name, const std::string& content, char kind = '0',
                     const std::string& link = {}) {
  // The header is one block of 512 zero bytes, and the fields are written at their fixed ustar
  // offsets. What is not written stays zero, which also ends the shorter texts.
  std::string header(512, '\0');
  // Replaces as many bytes as it writes, so the header keeps its length. Nothing is cut to size: a
  // name or link has to fit its field of 100 bytes.
  const auto put = [&header](std::size_t offset, const std::string& text) {
    header.replace(offset, text.size(), text);
  };
  put(0, name);
  char number[16];
  std::snprintf(number, sizeof number, "%07o", kind == '0' ? 0755u : 0755u);
  put(100, number);
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits and a closing zero byte fill the 12-byte size field. The script in
  // `goodRelease` has 21 bytes, which gives 00000000025.
  std::snprintf(number, sizeof number, "%011o", static_cast<unsigned>(content.size()));
  put(124, number);
  put(136, "00000000000");
  header[156] = kind;
  put(157, link);
  // The length is given because the zero byte belongs to the magic; the version "00" follows right
  // after it at 263.
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  // The checksum is defined with its own eight bytes read as spaces. They must be in place before
  // the sum, and every other field must already be written.
  put(148, "        ");
  unsigned sum = 0;
  // The cast matters where `char` is signed: a byte above 127 would otherwise be subtracted.
  for (const char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(number, sizeof number, "%06o", sum);
  // Six digits and a zero byte cover seven of the eight spaces; the last space stays, as the
  // format expects.
  put(148, std::string(number) + std::string(1, '\0'));
  std::string padded = content;
  // Rounds up to whole blocks: 4 bytes become 512, 512 stay 512, and an empty content adds no
  // block at all.
  padded.resize((content.size() + 511) / 512 * 512, '\0');
  return header + padded;
}

std::string tarEnd() {
  // Two blocks of zeros mark the end of a tar archive.
  return std::string(1024, '\0');
}

std::string readText(const std::filesystem::path& path) {
  // Follows links, which lets a test read `lib/data.txt` through `lib/alias`. A file that cannot
  // be opened reads as empty text.
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The tests drive the engine through `publish`, which sets what the server hands out, and
// `runSession`, which runs one check to its end. Server, folders and key belong to one test, so
// several sessions in a test build on the same installation.
class SignedFeedUpdateEngineTest : public ::testing::Test {
 protected:
  SignedFeedUpdateEngineTest() {
    std::filesystem::create_directories(root / "releases" / "120");
    // The target is relative to the link's own folder, which is why the tests compare `current()`
    // with `releases/120` and not with an absolute path.
    std::filesystem::create_symlink("releases/120", root / "current");
    // Reads the members when a request comes in, not when the handler is set, so a test can
    // exchange `archive` after `publish` and leave the signed feed as it was.
    server.respondWith([this](const ScriptedHttpServer::Request& request) {
      const std::string target = request.target.toStdString();
      if (target == "/appcast.xml") return reply(feed);
      if (target == "/appcast.xml.sig") return reply(feedSignature);
      if (target == "/rivu-130.tar") return reply(archive);
      return ScriptedHttpServer::Reply{.status = 404};
    });
  }
  static ScriptedHttpServer::Reply reply(const std::string& body) {
    return ScriptedHttpServer::Reply{.body = QByteArray::fromStdString(body)};
  }

  // The feed offering `item` fields over release 130, signed with the key unless told otherwise.
  void publish(std::string archiveBytes, Value entry = Value::object(), bool signFeed = true) {
    // Has to come first: the length and the signature below are taken from the member.
    archive = std::move(archiveBytes);
    Value item{{"version", "130"},
               {"displayVersion", "1.3.0"},
               {"url", server.address() + "/rivu-130.tar"},
               {"length", static_cast<std::int64_t>(archive.size())},
               {"signature", base64Encode(ed25519Sign(key, archive))}};
    // Fields in `entry` replace those above. With `{"length", 100}` the feed announces 100 bytes,
    // while the signature is still that of the real archive.
    item.update(entry);
    // Release 110, older than the installed 120, always comes first, so the engine has to look
    // past the first item.
    feed = Value{{"items", Value::array({Value{{"version", "110"}, {"url", "x"}}, item})}}.dump();
    // Signs the exact bytes that are served. For a bad feed a random key signs instead: the
    // signature is well formed but does not belong to the public key the engine holds.
    feedSignature = base64Encode(ed25519Sign(signFeed ? key : secureRandomBytes(32), feed));
  }
  std::string goodRelease() const {
    // Kind '5' is a folder and '2' a symbolic link. The link's target `data.txt` is relative to
    // `lib/`, so it stays inside the release.
    return tarEntry("trevix-rivu", "#!/bin/sh\necho 1.3.0\n") + tarEntry("lib/", "", '5') +
           tarEntry("lib/data.txt", "data") + tarEntry("lib/alias", "", '2', "data.txt") + tarEnd();
  }

  // Runs one session: every found update answered install, the ready one `ready`. The phases the
  // driver reported.
  std::vector<std::string> runSession(UpdateChoice ready = UpdateChoice::install,
                                      std::optional<std::string>* installedOnQuit = nullptr) {
    auto driver = TrevixRivuUpdateUserDriver::create();
    driver->choiceForFoundUpdate = [](const UpdateItem&, UpdateStage) {
      return std::optional<UpdateChoice>(UpdateChoice::install);
    };
    driver->choiceForReadyUpdate = [ready] { return std::optional<UpdateChoice>(ready); };
    std::vector<std::string> phases;
    // Joins a phase and its failure into one text, such as "failed: The update feed's signature is
    // invalid.", so one list shows both the order and the reason.
    driver->onPhase = [&phases](const std::string& phase,
                                const std::optional<std::string>& failure) {
      phases.push_back(phase + (failure ? ": " + *failure : ""));
    };
    SignedFeedUpdateEngine engine(
        {.clock = &clock,
         .feedUrl = server.address() + "/appcast.xml",
         .publicKey = ed25519PublicKey(key),
         .currentBuild = 120,
         .installRoot = root,
         .relaunch = [this](std::filesystem::path program) { relaunched = std::move(program); }},
        driver, [] { return std::set<std::string>{}; });
    engine.start();
    engine.checkForUpdates();
    // The session has to be open as soon as the call returns; otherwise the wait below would end
    // at once with nothing done.
    EXPECT_TRUE(engine.sessionInProgress());
    EXPECT_TRUE(spinUntil([&] { return !engine.sessionInProgress(); }));
    if (installedOnQuit) {
      // A release left for the quit must not be current yet; the switch belongs to
      // `installOnQuitNow`, called while the engine still exists.
      EXPECT_EQ(current(), std::filesystem::path("releases/120"));
      *installedOnQuit = engine.installOnQuitNow();
    }
    // `onPhase` refers to the local `phases`, so the driver must not report any more once this
    // function returns.
    driver->detach();
    return phases;
  }
  std::filesystem::path current() const { return std::filesystem::read_symlink(root / "current"); }

  SystemClock clock;
  TempDir temp;
  // Built from `temp`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path root = temp.path() / "install";
  ScriptedHttpServer server;
  std::string key = secureRandomBytes(32);
  std::string feed;
  std::string feedSignature;
  std::string archive;
  // The relaunch callback just notes the path and starts nothing. Empty means that the engine
  // never asked for a relaunch.
  std::optional<std::filesystem::path> relaunched;
};

TEST_F(SignedFeedUpdateEngineTest, ANewerReleaseIsDownloadedVerifiedInstalledAndMadeCurrent) {
  publish(goodRelease());
  // ElementsAre fixes the whole sequence, so a missing, repeated or additional phase fails the
  // test.
  EXPECT_THAT(runSession(), ::testing::ElementsAre("checking", "downloading", "extracting",
                                                   "readyToInstall", "installing", "relaunching"));
  EXPECT_EQ(current(), std::filesystem::path("releases/130"));
  const std::filesystem::path release = root / "releases" / "130";
  EXPECT_EQ(readText(release / "lib" / "alias"), "data");
  EXPECT_NE(std::filesystem::status(release / "trevix-rivu").permissions() &
                std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  ASSERT_TRUE(relaunched);
  EXPECT_TRUE(relaunched->is_absolute());
  // The relaunch names the program in its versioned folder, not the path through the `current`
  // link.
  EXPECT_EQ(*relaunched, std::filesystem::absolute(release / "trevix-rivu"));
}

TEST_F(SignedFeedUpdateEngineTest, AReleaseLeftForTheQuitIsMadeCurrentThenAndNotRelaunched) {
  publish(goodRelease());
  std::optional<std::string> installed;
  EXPECT_THAT(runSession(UpdateChoice::dismiss, &installed),
              ::testing::ElementsAre("checking", "downloading", "extracting", "readyToInstall"));
  EXPECT_EQ(installed, "130");
  EXPECT_EQ(current(), std::filesystem::path("releases/130"));
  // The program is quitting here, so making the release current must not start it again.
  EXPECT_FALSE(relaunched);
}

TEST_F(SignedFeedUpdateEngineTest, ABadFeedOrArchiveIsRefusedAndInstallsNothing) {
  struct Case {
    const char* name;
    std::string archive;
    Value entry;
    bool signFeed;
    std::string failure;
  };
  const std::string good = goodRelease();
  std::string tampered = good;
  // Byte 600 is 88 bytes into the first entry's content block, past the 21 bytes of the script and
  // so in the padding. Length and file contents stay the same, and just the signature can reveal
  // the change.
  tampered[600] ^= 1;
  // The archives with bad entries are correctly signed, so they get past the signature checks and
  // are refused for their paths. `../../outside` seen from `lib/` climbs one level above the
  // release folder. The announced 100 bytes stand against a real archive of 4096.
  const std::vector<Case> cases = {
      {"a bad feed signature", good, Value::object(), false,
       "failed: The update feed's signature is invalid."},
      {"a tampered archive", good, Value::object(), true,
       "failed: The update archive's signature is invalid."},
      {"an entry with ../", tarEntry("../evil", "x") + tarEnd(), Value::object(), true,
       "failed: The update archive is invalid: an entry leads out of the release folder."},
      {"an absolute entry", tarEntry("/tmp/evil", "x") + tarEnd(), Value::object(), true,
       "failed: The update archive is invalid: an entry has an absolute path."},
      {"a link out of the folder", tarEntry("lib/up", "", '2', "../../outside") + tarEnd(),
       Value::object(), true,
       "failed: The update archive is invalid: a link leads out of the release folder."},
      {"a longer archive than announced", good, Value{{"length", 100}}, true,
       "failed: The update archive is longer than its feed entry says."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.archive, c.entry, c.signFeed);
    // Signed as it was published, then changed on the way.
    if (std::string(c.name) == "a tampered archive") archive = tampered;
    const std::vector<std::string> phases = runSession();
    // Must be fatal: `back()` on an empty list is undefined.
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), c.failure);
    EXPECT_EQ(current(), std::filesystem::path("releases/120"));
    EXPECT_FALSE(std::filesystem::exists(root / "releases" / "130"));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "evil"));
    EXPECT_FALSE(relaunched);
  }
  // Nothing half-extracted is left beside the releases.
  std::vector<std::string> left;
  // Lists every name, so it would also show a `releases/evil`, which is where `../evil` leads from
  // a release's folder.
  for (const auto& entry : std::filesystem::directory_iterator(root / "releases")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::ElementsAre("120"));
}

TEST_F(SignedFeedUpdateEngineTest, AnInformationOnlyReleaseOrAnOlderOneIsNeverDownloaded) {
  publish(goodRelease(), Value{{"informationOnly", true}});
  // Ends without "idle", unlike the two sessions below, although the driver would answer install
  // to a found update.
  EXPECT_THAT(runSession(), ::testing::ElementsAre("checking"));
  publish(goodRelease(), Value{{"version", "119"}});
  EXPECT_THAT(runSession(), ::testing::ElementsAre("checking", "idle"));
  // `runSession` gives the engine an empty set of names, so an item marked `beta` is passed over
  // although its version 130 is newer.
  publish(goodRelease(), Value{{"channel", "beta"}});
  EXPECT_THAT(runSession(), ::testing::ElementsAre("checking", "idle"));
  // The server's list covers all three sessions, so one pass at the end is enough.
  for (const auto& request : server.requests()) {
    EXPECT_NE(request.target, "/rivu-130.tar");
  }
  EXPECT_EQ(current(), std::filesystem::path("releases/120"));
}

TEST(SignedFeedUpdateEngineStart, AProgramThatDoesNotRunFromAnInstalledReleaseCannotStart) {
  SystemClock clock;
  // Neither a build number nor an install root is given. The key has the 32 bytes of an Ed25519
  // public key, so its length is not what makes the start fail.
  SignedFeedUpdateEngine engine(
      {.clock = &clock, .feedUrl = "https://x/appcast.xml", .publicKey = std::string(32, 'k')},
      TrevixRivuUpdateUserDriver::create(), {});
  EXPECT_THROW(engine.start(), Error);
}

// The signer in tools/ makes a key and signs a file so that the engine's check accepts it.
TEST(UpdateSigner, ItsKeyAndSignaturesAreTheOnesTheEngineChecks) {
  const TempDir temp;
  const QString signer = QStringLiteral(TREVIX_UPDATE_SIGNER);
  const QString key = QString::fromStdString((temp.path() / "feed.key").string());
  // A failing run is noted but does not stop the test. The output is trimmed so that keys and
  // signatures can be compared and decoded without a line break.
  const auto run = [&signer](const QStringList& arguments) {
    QProcess process;
    process.start(signer, arguments);
    EXPECT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return text::trim(process.readAllStandardOutput().toStdString());
  };
  const std::string publicKey = run({QStringLiteral("keygen"), key});
  // The public key worked out from the saved file must be the one printed when the key was made.
  EXPECT_EQ(run({QStringLiteral("public"), key}), publicKey);
  EXPECT_EQ(
      std::filesystem::status(temp.path() / "feed.key").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::filesystem::path feed = temp.path() / "appcast.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // signer reads it.
  std::ofstream(feed) << R"({"items":[]})";
  const std::string signature =
      run({QStringLiteral("sign"), key, QString::fromStdString(feed.string())});
  EXPECT_TRUE(ed25519Verify(base64Decode(publicKey), R"({"items":[]})", base64Decode(signature)));
  // The counterpart to the check above: the same key and signature must fail once the content
  // differs by a single character.
  EXPECT_FALSE(ed25519Verify(base64Decode(publicKey), R"({"items":[1]})", base64Decode(signature)));
}

}  // namespace signed_feed_update_engine_test
}  // namespace trevix::test
