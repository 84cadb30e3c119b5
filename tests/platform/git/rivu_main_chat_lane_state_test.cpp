/*
 * Checks the saved state of a Main Chat lane from the values it is built of up to the file on
 * disk. A generation and a repository yield a lane descriptor, the descriptor yields the first
 * state, and the store writes that state as one line of JSON beside a lock file and a pending
 * file. The value tests cover construction rules, forward-only timestamps and the exact file
 * format. The store tests share one temporary folder and cover create, read and compare-and-swap
 * replace, and then links, folders, damaged content and a lock held by another process. After each
 * refused operation the existing files must be as they were.
 */
#include "platform/git/rivu_main_chat_lane_state.h"
#include "platform/git/rivu_main_chat_lane_descriptor.h"
#include "platform/git/rivu_main_chat_lane_result.h"
#include "platform/git/rivu_main_chat_lane_state_store.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"

#include "platform/platform_test_helpers.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include "base/value.h"

#include <QtCore/QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <filesystem>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::errorCode;
using test::readFile;
using test::runTask;
using test::TempDir;
using test::writeFile;

// Forty hexadecimal digits have the form of a full Git object id. The two ids differ so that
// mixing up base and head shows.
const std::string kBase = std::string(40, 'a');
const std::string kHead = std::string(40, 'b');
// 1'800'000'000 seconds after the epoch, which is 2027-01-15T08:00:00Z, the time the file format
// test expects in its text.
const Instant kCreated = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);

// A valid generation without a pull request, which tests copy and then break in one place. The
// 1500 microseconds on the update time need six fractional digits, so a format that stops at
// milliseconds would lose part of them.
RivuMainChatDeliveryGeneration::Fields generationFields() {
  return {
      .generationId = "gen-1",
      .branchRef = "refs/heads/trevix/main-chat/proj-1/gen-1",
      .baseRevision = kBase,
      .headRevision = kHead,
      .createdAt = kCreated,
      .updatedAt = kCreated + std::chrono::microseconds(1500),
  };
}

RivuMainChatDeliveryGeneration generation() {
  return RivuMainChatDeliveryGeneration(generationFields());
}

// Application support, cache and temporary folders are separate trees below one root, so a test's
// temporary folder holds everything that belongs to the repository.
RivuRepositoryMaterializationDescriptor repository(const fs::path& root) {
  const std::string a = (root / "support").string();
  return RivuRepositoryMaterializationDescriptor::create(
      "main", "https://git.example.com/team/app.git", "repo-1", false,
      RivuWorkspaceRootDescriptor({
          .workspaceId = "org-1",
          .rootDirectory = a + "/workspaces/org-1",
          .sourceRootDirectory = a + "/workspaces/org-1",
          .repositoriesDirectory = a + "/workspaces/org-1/repositories",
          .workspaceCacheDirectory = (root / "cache/workspaces/org-1").string(),
          .workspaceTemporaryDirectory = (root / "tmp/workspaces/org-1").string(),
      }));
}

TEST(RivuMainChatDeliveryGeneration, ConstructionRules) {
  // Each case makes one change to valid fields and names the code expected for it, so a failure
  // points to a single rule.
  struct Case {
    const char* name;
    std::function<void(RivuMainChatDeliveryGeneration::Fields&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"number without URL",
       [](auto& f) {
         // Number, provider id and URL form one identity. Here the URL is left out, and two of the
         // three are not enough.
         f.pullRequestNumber = 4;
         f.providerRepositoryId = "123";
       },
       "main_chat_pull_request_identity_incomplete"},
      {"number zero",
       [](auto& f) {
         // The other two parts are present, so the zero itself is rejected and not an incomplete
         // identity.
         f.pullRequestNumber = 0;
         f.providerRepositoryId = "123";
         f.pullRequestUrl = "https://git.example.com/team/app/pull/4";
       },
       "main_chat_pull_request_number_invalid"},
      {"plain http",
       [](auto& f) {
         f.pullRequestNumber = 4;
         f.providerRepositoryId = "123";
         f.pullRequestUrl = "http://git.example.com/team/app/pull/4";
       },
       "main_chat_pull_request_url_invalid"},
      {"blank provider id", [](auto& f) { f.providerRepositoryId = "  "; },
       "main_chat_provider_repository_id_invalid"},
      {"updated before created",
       [](auto& f) { f.updatedAt = kCreated - std::chrono::microseconds(1); },
       "main_chat_generation_timestamp_invalid"},
      {"short revision", [](auto& f) { f.headRevision = std::string(39, 'b'); },
       "invalid_git_object_id"},
      {"generation id with a slash", [](auto& f) { f.generationId = "a/b"; },
       "invalid_path_segment"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps an earlier change from causing a later case's error.
    auto fields = generationFields();
    c.change(fields);
    EXPECT_THAT([&] { RivuMainChatDeliveryGeneration{fields}; }, test::ThrowsCode(c.code))
        << c.name;
  }
  // The spaces around the id and the URL are trimmed before they are stored, unlike the blank id
  // above, which has nothing left after trimming.
  auto mirrored = generationFields();
  mirrored.pullRequestNumber = 4;
  mirrored.providerRepositoryId = " 123 ";
  mirrored.pullRequestUrl = " https://git.example.com/team/app/pull/4 ";
  const RivuMainChatDeliveryGeneration g(mirrored);
  EXPECT_EQ(g.providerRepositoryId(), "123");
  EXPECT_EQ(g.pullRequestUrl(), "https://git.example.com/team/app/pull/4");
  // A generation that has no pull request recorded yet does not contradict one that has.
  EXPECT_TRUE(g.hasCompatiblePullRequestMirror(generation()));
}

TEST(RivuMainChatDeliveryGeneration, UpdatesMoveForwardOnly) {
  const auto g = generation();
  EXPECT_THAT(
      [&] {
        // One microsecond before the last update is refused. The next call passes exactly the last
        // update time and is accepted, so the limit is inclusive.
        g.recordCheckpoint(kHead, "cp-1", g.updatedAt() - std::chrono::microseconds(1), kBase);
      },
      test::ThrowsCode("main_chat_generation_update_stale"));
  // The new base comes first and the new head last. The two ids are passed in swapped roles, so
  // the checks below would notice if either revision kept its old value.
  const auto next = g.recordCheckpoint(kHead, "cp-1", g.updatedAt(), kBase);
  EXPECT_EQ(next.latestCheckpointId(), "cp-1");
  EXPECT_EQ(next.baseRevision(), kHead);
  EXPECT_EQ(next.headRevision(), kBase);
  EXPECT_EQ(next.createdAt(), g.createdAt());

  // Recording a pull request has to keep the checkpoint id, because each update builds on the
  // previous generation and does not start from blank fields.
  const auto pr = next.recordPullRequest(9, next.updatedAt() + std::chrono::seconds(1), "r-1",
                                         kHead, "https://git.example.com/pull/9");
  EXPECT_EQ(pr.latestCheckpointId(), "cp-1");
  EXPECT_EQ(pr.pullRequestNumber(), 9);
  // Numbers 9 and 10 contradict each other, so the two generations cannot describe the same pull
  // request. The repeated update time is allowed here too.
  EXPECT_FALSE(pr.hasCompatiblePullRequestMirror(
      pr.recordPullRequest(10, pr.updatedAt(), "r-1", kHead, "https://git.example.com/pull/10")));
}

TEST(RivuMainChatLaneDescriptor, DerivationFromTheRepository) {
  TempDir dir;
  const auto repo = repository(dir.path());
  // The state file and the lane's source folder are both named after the project, under two
  // different roots. A project therefore has one state path, whichever lane id is used.
  const auto lane = repo.mainChatLane(generation(), "chat-lane", "proj-1");
  EXPECT_EQ(lane.stateRootDirectory(), repo.mainChatStateRootDirectory());
  EXPECT_EQ(lane.stateDirectory(), repo.mainChatStateRootDirectory() + "/proj-1");
  EXPECT_EQ(lane.stateFilePath(), repo.mainChatStateRootDirectory() + "/proj-1/lane-state.json");
  EXPECT_EQ(lane.lane().sourceDirectory(), repo.mainChatLaneRootDirectory() + "/proj-1");
  EXPECT_EQ(lane.lane().kind(), RivuRepositoryLaneKind::mainChat);
  EXPECT_EQ(lane.lane().deliveryGenerationId(), "gen-1");
  EXPECT_EQ(lane.lane().revisionRef(), generation().branchRef());

  // The generation's branch has proj-1 in its path, so using it for proj-2 would let one project's
  // lane work on another project's branch.
  EXPECT_THAT(
      [&] { repo.mainChatLane(generation(), "chat-lane", "proj-2"); },
      test::ThrowsCode("main_chat_generation_branch_mismatch",
                       "A Main Chat generation branch must remain in its project namespace."));

  // Copies a valid descriptor field by field except for the state file path, which is set to the
  // state folder itself. A path equal to the folder is not inside it, so it is refused.
  auto fields = RivuMainChatLaneDescriptor::Fields{
      .workspaceId = lane.workspaceId(),
      .repositoryId = lane.repositoryId(),
      .projectId = lane.projectId(),
      .laneId = lane.laneId(),
      .stateRootDirectory = lane.stateRootDirectory(),
      .stateDirectory = lane.stateDirectory(),
      .stateFilePath = lane.stateDirectory(),
      .lane = lane.lane(),
      .generation = lane.generation(),
  };
  EXPECT_THAT([&] { RivuMainChatLaneDescriptor{fields}; },
              test::ThrowsCode("path_outside_managed_root"));
  // With the path repaired, the lane id is the only wrong part: it no longer matches the id in the
  // nested lane.
  fields.stateFilePath = lane.stateFilePath();
  fields.laneId = "other-lane";
  EXPECT_THAT([&] { RivuMainChatLaneDescriptor{fields}; },
              test::ThrowsCode("main_chat_lane_descriptor_invalid"));
}

TEST(RivuMainChatLaneState, FileFormat) {
  TempDir dir;
  const auto lane = repository(dir.path()).mainChatLane(generation(), "chat-lane", "proj-1");
  const auto state = RivuMainChatLaneState::fromDescriptor(lane);
  // The comparison fixes the key order and the compact form. Absent values such as the checkpoint
  // and the pull request are left out, not written as null. A time on a whole second prints as
  // .000Z, and one with 1500 microseconds as .001500Z.
  EXPECT_EQ(toJson(state.toMap()),
            R"({"schemaVersion":1,"workspaceId":"org-1","repositoryId":"repo-1",)"
            R"("projectId":"proj-1","laneId":"chat-lane","generation":{"generationId":"gen-1",)"
            R"("branchRef":"refs/heads/trevix/main-chat/proj-1/gen-1","baseRevision":")" +
                kBase + R"(","headRevision":")" + kHead +
                R"(","createdAt":"2027-01-15T08:00:00.000Z","updatedAt":)"
                R"("2027-01-15T08:00:00.001500Z"},"updatedAt":"2027-01-15T08:00:00.001500Z"})");
  // Reading the written map back has to give an equal recovery record, so no field that matters
  // for recovery is lost or rounded on the way.
  const auto decoded = RivuMainChatLaneState::fromMap(state.toMap());
  EXPECT_TRUE(decoded.hasSameRecoveryRecordAs(state));

  Value schema2 = state.toMap();
  schema2["schemaVersion"] = 2;
  EXPECT_THAT([&] { RivuMainChatLaneState::fromMap(schema2); },
              test::ThrowsCode("main_chat_lane_state_schema_unsupported"));
  Value noGeneration = state.toMap();
  noGeneration.erase("generation");
  EXPECT_THAT([&] { RivuMainChatLaneState::fromMap(noGeneration); },
              test::ThrowsCode("main_chat_lane_state_generation_missing"));
  // Wrong kinds fail as record errors that name their place, nested ones with their full path.
  const auto decodeFailure = [](const Value& map) {
    std::string message;
    // errorCode returns the code of what was thrown and stores the message in the second argument,
    // so one comparison covers both.
    const std::string code = errorCode([&] { RivuMainChatLaneState::fromMap(map); }, &message);
    return code + ": " + message;
  };
  Value noLane = state.toMap();
  noLane.erase("laneId");
  EXPECT_EQ(decodeFailure(noLane), "invalid_record: expected text at laneState.laneId");
  // Text that looks like a number is not converted, so "1" fails as the wrong kind before the
  // schema version is compared.
  Value textSchema = state.toMap();
  textSchema["schemaVersion"] = "1";
  EXPECT_EQ(decodeFailure(textSchema),
            "invalid_record: expected integer at laneState.schemaVersion");
  Value badBranch = state.toMap();
  badBranch["generation"]["branchRef"] = 7;
  EXPECT_EQ(decodeFailure(badBranch),
            "invalid_record: expected text at laneState.generation.branchRef");
  EXPECT_EQ(decodeFailure(Value::array()), "invalid_record: expected map at laneState");
  EXPECT_THAT(
      [&] {
        // A state may not be older than the generation it holds, not even by one microsecond.
        state.withGeneration(generation(), generation().updatedAt() - std::chrono::microseconds(1));
      },
      test::ThrowsCode("main_chat_lane_state_timestamp_invalid"));
}

TEST(RivuMainChatLaneResult, SucceedsOnlyWithAState) {
  TempDir dir;
  const auto lane = repository(dir.path()).mainChatLane(generation(), "chat-lane", "proj-1");
  const RivuRepositoryOperationResult clean({}, RivuRepositoryOperation::recoverMainChatLane);
  // The operation reports no failure in either check, so the missing state alone decides that the
  // first result has not succeeded.
  EXPECT_FALSE(RivuMainChatLaneResult(lane, clean, std::nullopt, false).succeeded());
  EXPECT_TRUE(RivuMainChatLaneResult(lane, clean, RivuMainChatLaneState::fromDescriptor(lane), true)
                  .succeeded());
}

class LaneStateStoreTest : public testing::Test {
 protected:
  LaneStateStoreTest()
      : repo(repository(dir.path())),
        lane(repo.mainChatLane(generation(), "chat-lane", "proj-1")),
        state(RivuMainChatLaneState::fromDescriptor(lane)) {
    // Creates only the root for the states. The project's own folder is still missing, so tests
    // that place files there by hand have to create it first.
    fs::create_directories(repo.mainChatStateRootDirectory());
  }

  std::optional<RivuMainChatLaneState> read() { return runTask(store.read(lane)); }
  std::string file() const { return lane.stateFilePath(); }

  // Members are initialised in the order of declaration, and each one is built from those before
  // it: the folder, the repository, the lane, the state. Reordering them would read a member
  // before it exists.
  TempDir dir;
  RivuRepositoryMaterializationDescriptor repo;
  RivuMainChatLaneDescriptor lane;
  RivuMainChatLaneState state;
  RivuMainChatLaneStateStore store;
};

TEST_F(LaneStateStoreTest, CreateReadAndReplace) {
  EXPECT_FALSE(read());
  runTask(store.create(lane, state));
  const std::string written = readFile(file());
  EXPECT_EQ(written, toJson(state.toMap()) + "\n");
  ASSERT_TRUE(read());
  EXPECT_TRUE(read()->hasSameRecoveryRecordAs(state));
  // The pending file is gone once the write is complete, while the lock file stays in place for
  // later writers.
  EXPECT_FALSE(fs::exists(file() + ".pending"));
  EXPECT_TRUE(fs::exists(file() + ".lock"));

  // The state passed in is identical to the stored one and is still refused, so create cannot be
  // used to overwrite a record.
  EXPECT_THAT([&] { runTask(store.create(lane, state)); },
              test::ThrowsCode("main_chat_lane_state_already_exists"));

  const auto later = state.generation().recordCheckpoint(
      kBase, "cp-1", state.updatedAt() + std::chrono::seconds(1), kHead);
  const auto next = state.withGeneration(later, later.updatedAt());
  // The middle argument is the state the caller believes is stored and the last is its
  // replacement; the write goes ahead only if the first of these matches the file.
  runTask(store.replace(lane, state, next));
  EXPECT_TRUE(read()->hasSameRecoveryRecordAs(next));
}

TEST_F(LaneStateStoreTest, ReplaceIsACompareAndSwapDownToOneMicrosecond) {
  runTask(store.create(lane, state));
  const std::string before = readFile(file());
  // The stale state differs from the stored one only in its own update time, .001501 against
  // .001500. A comparison in milliseconds would see .001 twice and let the outdated writer
  // through.
  const auto stale =
      state.withGeneration(state.generation(), state.updatedAt() + std::chrono::microseconds(1));
  const auto next =
      state.withGeneration(state.generation(), state.updatedAt() + std::chrono::seconds(5));
  EXPECT_THAT(
      [&] { runTask(store.replace(lane, stale, next)); },
      test::ThrowsCode(
          "main_chat_lane_state_changed",
          "The local Main Chat lane state changed before this update and was left untouched."));
  EXPECT_EQ(readFile(file()), before);

  // A replacement for another lane is refused before the lock is taken.
  const auto otherLane = repo.mainChatLane(generation(), "other-lane", "proj-1");
  const auto foreign = RivuMainChatLaneState::fromDescriptor(otherLane);
  EXPECT_THAT([&] { runTask(store.replace(lane, state, foreign)); },
              test::ThrowsCode("main_chat_lane_state_owner_changed"));
  EXPECT_EQ(readFile(file()), before);
}

TEST_F(LaneStateStoreTest, UnsafeAndUnreadableFilesAreLeftUntouched) {
  fs::create_directories(lane.stateDirectory());
  struct Case {
    const char* name;
    std::string content;
    const char* code;
  };
  // This is valid JSON with the right kind in each field, so the failure appears only when the
  // time is parsed. It is still reported as unreadable, while a wrong schema or owner has its own
  // code.
  Value badTime = state.toMap();
  badTime["generation"]["createdAt"] = "yesterday";
  Value schema2 = state.toMap();
  schema2["schemaVersion"] = 2;
  Value otherOwner = state.toMap();
  otherOwner["repositoryId"] = "repo-2";
  const std::vector<Case> cases = {
      {"array", "[1,2]\n", "main_chat_lane_state_unreadable"},
      {"truncated", toJson(state.toMap()).substr(0, 40), "main_chat_lane_state_unreadable"},
      {"unparseable time", toJson(badTime), "main_chat_lane_state_unreadable"},
      {"schema 2", toJson(schema2), "main_chat_lane_state_schema_unsupported"},
      {"another repository", toJson(otherOwner), "main_chat_lane_state_owner_mismatch"},
  };
  for (const auto& c : cases) {
    writeFile(file(), c.content);
    std::string message;
    EXPECT_EQ(errorCode([&] { read(); }, &message), c.code) << c.name;
    // A failed read must not repair, replace or delete the file, since its content may be the only
    // record of the lane.
    EXPECT_EQ(readFile(file()), c.content) << c.name;
    // Only the unreadable cases carry this introduction, which ends in a colon so that the cause
    // can follow it.
    if (std::string(c.code) == "main_chat_lane_state_unreadable") {
      EXPECT_TRUE(message.starts_with(
          "The local Main Chat lane state is unreadable and was left untouched: "))
          << message;
    }
  }
}

TEST_F(LaneStateStoreTest, AFolderOrLinkAtTheStatePathIsUnsafe) {
  // Makes a folder at the very path where the state file belongs, together with the parents it
  // needs.
  fs::create_directories(file());
  std::string message;
  EXPECT_THAT([&] { read(); },
              test::ThrowsCode("main_chat_lane_state_path_unsafe",
                               "The Main Chat lane state path is not an app-owned regular file."));
  EXPECT_EQ(errorCode([&] { runTask(store.create(lane, state)); }, &message),
            "main_chat_lane_state_path_unsafe");
  fs::remove(file());

  // The linked file holds a valid record for this lane, so the link itself is the only reason left
  // for refusing the read.
  writeFile(dir / "elsewhere.json", toJson(state.toMap()) + "\n");
  fs::create_symlink(dir / "elsewhere.json", file());
  EXPECT_THAT([&] { read(); }, test::ThrowsCode("main_chat_lane_state_path_unsafe"));
  fs::remove(file());

  // An earlier create may have left a regular lock file here, and a folder cannot be made where a
  // file stands. Removing a path that does not exist is not an error.
  fs::remove(file() + ".lock");
  fs::create_directories(file() + ".lock");
  EXPECT_THAT([&] { runTask(store.create(lane, state)); },
              test::ThrowsCode("main_chat_lane_state_path_unsafe",
                               "mainChatStateLock must be an app-owned regular file."));
  fs::remove(file() + ".lock");

  // Writing through this link would change elsewhere.json, a file outside the state folder. The
  // create has to stop before it writes, and no state file may appear.
  fs::create_symlink(dir / "elsewhere.json", file() + ".pending");
  EXPECT_THAT([&] { runTask(store.create(lane, state)); },
              test::ThrowsCode("main_chat_lane_state_path_unsafe",
                               "mainChatPendingStateFile must be an app-owned regular file."));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LaneStateStoreTest, AWriterFailsAtOnceWhileAnotherProcessHoldsTheLock) {
  fs::create_directories(lane.stateDirectory());
  const std::string lock = file() + ".lock";
  QProcess holder;
  // -x takes the lock exclusively, and -o closes the lock's descriptor in the command it starts,
  // so flock holds the lock and the sleep does not. Thirty seconds is longer than the writer below
  // is given.
  holder.start(QStringLiteral("/usr/bin/flock"),
               {QStringLiteral("-x"), QStringLiteral("-o"), QString::fromStdString(lock),
                QStringLiteral("/bin/sleep"), QStringLiteral("30")});
  ASSERT_TRUE(holder.waitForStarted());
  // Tries the lock without waiting, and answers false while the file cannot be opened. If the
  // attempt gets the lock, close gives it back at once, so the probe does not become a holder
  // itself.
  const auto lockHeld = [&] {
    const int fd = ::open(lock.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  // A started process has not necessarily taken its lock yet, so the test polls until the lock is
  // really held.
  ASSERT_TRUE(test::spinUntil(lockHeld));
  // The limit of five seconds is well below the holder's thirty, so a writer that waited for the
  // lock would not finish in time and would not give this code.
  EXPECT_THAT([&] { runTask(store.create(lane, state), std::chrono::seconds(5)); },
              test::ThrowsCode("file_lock_failed"));
  EXPECT_FALSE(fs::exists(file()));
  holder.kill();
  holder.waitForFinished();
  // The lock can outlive the reaped holder for a moment (a forked helper may still share it).
  ASSERT_TRUE(test::spinUntil([&] { return !lockHeld(); }));
  // The same create succeeds once the lock is free, which shows that the refused attempt left
  // nothing behind that blocks a later one.
  runTask(store.create(lane, state));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(LaneStateStoreTest, TheFirstWriteMakesTheMissingStateFolders) {
  // Not even the repository's folder under the application support folder exists yet.
  fs::remove_all(fs::path(repo.mainChatStateRootDirectory()).parent_path());
  runTask(store.create(lane, state));
  ASSERT_TRUE(read());
  EXPECT_TRUE(read()->hasSameRecoveryRecordAs(state));
}

TEST_F(LaneStateStoreTest, HardLinksAtTheLockAndPendingNamesLoseNothing) {
  fs::create_directories(lane.stateDirectory());
  writeFile(dir / "notes.txt", "mine\n");
  // A hard link is a regular file and passes the check that stops symbolic links. Truncating or
  // writing in place at either name would therefore change notes.txt too.
  fs::create_hard_link(dir / "notes.txt", file() + ".lock");
  fs::create_hard_link(dir / "notes.txt", file() + ".pending");
  runTask(store.create(lane, state));
  EXPECT_EQ(readFile(dir / "notes.txt"), "mine\n");
  EXPECT_EQ(readFile(file()), toJson(state.toMap()) + "\n");
  // Three names still share the file: notes.txt itself and two links. The link that stood at the
  // pending name was thus not deleted, even though a new state was written.
  EXPECT_EQ(fs::hard_link_count(dir / "notes.txt"), 3u);
}

TEST_F(LaneStateStoreTest, AStateFolderReachedThroughALinkOutsideTheRootIsRefused) {
  TempDir outside;
  // The path lies inside the root when read as text, so the link has to be resolved before the
  // location is judged.
  fs::create_directory_symlink(outside.path(), lane.stateDirectory());
  EXPECT_THAT([&] { runTask(store.create(lane, state)); },
              test::ThrowsCode("path_outside_managed_root"));
  // The empty folder shows that the refusal comes before the lock file or the pending file is
  // created.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace trevix
