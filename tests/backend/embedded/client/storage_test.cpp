#include "backend/embedded/client/embedded_object_storage.h"

#include "backend/api/backend_error.h"
#include "backend/api/upload_task.h"
#include "backend/embedded/in_process/in_process_service_transport.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;

QCoro::Task<StorageMetadata> completion(std::shared_ptr<UploadTask> task) {
  co_return co_await task->completion();
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      names.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
  }
  return names;
}

class StorageTest : public ::testing::Test {
 protected:
  // A client acting for `uid` (none: signed out), sending `chunk` bytes at a time.
  std::unique_ptr<EmbeddedObjectStorage> client(std::optional<std::string> uid,
                                                std::size_t chunk = 4) {
    std::optional<std::string> token;
    if (uid) token = auth->signInWithCustomToken(auth->createCustomToken(*uid)).sessionToken;
    return std::make_unique<EmbeddedObjectStorage>(
        transport, [token] { return token; }, chunk);
  }

  // Downloads served at an address (the HTTP side is the socket server's).
  static inline const std::string kDownloads = "http://127.0.0.1:9/o/";
  void serveDownloads() { server->setDownloadAddress(kDownloads); }
  // The bytes the object's download address reads.
  std::string downloaded(EmbeddedObjectStorage& storage, const std::string& path) {
    const std::string address = runTask(storage.downloadUrl(path));
    const auto object = server->download(address.substr(kDownloads.size()));
    return object ? test::readFile(object->file) : std::string("(nothing)");
  }

  test::TempDir folder;
  ManualClock clock;
  std::shared_ptr<EmbeddedAuthServer> auth = std::make_shared<EmbeddedAuthServer>(
      ":memory:", AuthTokenSigner(std::string(32, 'k')), clock);
  std::shared_ptr<EmbeddedStorageServer> server = test::withOpenRules(
      std::make_shared<EmbeddedStorageServer>(":memory:", folder / "storage", clock));
  std::shared_ptr<ServiceTransport> transport = std::make_shared<InProcessServiceTransport>(
      auth, server, std::make_shared<EmbeddedFunctionsServer>(":memory:"));
  const UploadMetadata png{"image/png",
                           {{"projectId", "p1"}, {"organizationId", "o1"}, {"b", "2"}}};
};

TEST_F(StorageTest, UploadsReportProgressAndStoreBytesWithTheirMetadata) {
  auto storage = client("alice");
  auto task = storage->putData("ostrel/v2/a/photo.png", "0123456789", png);
  std::vector<UploadProgress> seen;
  auto subscription = task->progress().listen([&](const UploadProgress& p) { seen.push_back(p); });
  bool done = false;
  auto ended = task->progress().listen({}, {}, [&] { done = true; });

  const StorageMetadata stored = runTask(completion(task));
  EXPECT_EQ(stored.path, "ostrel/v2/a/photo.png");
  EXPECT_EQ(stored.contentType, "image/png");
  EXPECT_EQ(stored.customMetadata, png.customMetadata);
  EXPECT_EQ(stored.size, 10);
  EXPECT_EQ(stored.updated, clock.now());

  std::vector<std::int64_t> transferred;
  for (const auto& p : seen) transferred.push_back(p.bytesTransferred);
  EXPECT_EQ(transferred, (std::vector<std::int64_t>{0, 4, 8, 10, 10}));
  for (const auto& p : seen) EXPECT_EQ(p.totalBytes, 10);
  EXPECT_EQ(seen.back().state, UploadState::Success);
  EXPECT_TRUE(done);
  EXPECT_EQ(server->metadata("ostrel/v2/a/photo.png", "alice").customMetadata, png.customMetadata);

  // Nothing serves downloads yet, so there is no address to give.
  EXPECT_THAT(storage->downloadUrl("ostrel/v2/a/photo.png"), FailsWithCode("unavailable"));
  // The address is the served prefix and a token that reads the object's bytes; a replaced
  // object keeps its address and reads the new bytes.
  serveDownloads();
  const std::string address = runTask(storage->downloadUrl("ostrel/v2/a/photo.png"));
  ASSERT_EQ(address.rfind(kDownloads, 0), 0u) << address;
  EXPECT_EQ(server->download(address.substr(kDownloads.size()))->contentType, "image/png");
  EXPECT_EQ(downloaded(*storage, "ostrel/v2/a/photo.png"), "0123456789");
  runTask(completion(storage->putData("ostrel/v2/a/photo.png", "new", png)));
  EXPECT_EQ(runTask(storage->downloadUrl("ostrel/v2/a/photo.png")), address);
  EXPECT_EQ(downloaded(*storage, "ostrel/v2/a/photo.png"), "new");
  EXPECT_EQ(filesIn(folder / "storage" / "uploads"), std::vector<std::string>{});
  EXPECT_EQ(filesIn(folder / "storage" / "objects").size(), 1u);

  // Empty objects are objects too.
  EXPECT_EQ(runTask(completion(storage->putData("empty", "", png))).size, 0);
}

TEST_F(StorageTest, CancelStopsTheUploadAndStoresNothing) {
  auto storage = client("alice");
  auto task = storage->putData("big", std::string(40, 'x'), png);
  std::vector<UploadProgress> seen;
  std::optional<bool> cancelled;
  auto subscription = task->progress().listen([&](const UploadProgress& p) {
    seen.push_back(p);
    if (p.bytesTransferred == 8 && !cancelled) cancelled = task->cancel();
  });
  EXPECT_THAT(completion(task), FailsWithCode("cancelled"));
  EXPECT_EQ(cancelled, true);
  EXPECT_FALSE(task->cancel());
  EXPECT_EQ(seen.back().state, UploadState::Cancelled);
  ASSERT_TRUE(spinUntil([&] { return server->openUploadCount() == 0; }));
  EXPECT_THAT(storage->downloadUrl("big"), FailsWithCode("object-not-found"));
  EXPECT_EQ(filesIn(folder / "storage" / "uploads"), std::vector<std::string>{});

  // Cancelled before it started: nothing reaches the server.
  auto early = storage->putData("early", "abc", png);
  EXPECT_TRUE(early->cancel());
  EXPECT_THAT(completion(early), FailsWithCode("cancelled"));
  spinUntil([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_THAT(storage->downloadUrl("early"), FailsWithCode("object-not-found"));
}

TEST_F(StorageTest, RefusalsCarryTheStorageServiceCode) {
  server->rules().add("private/{rest=**}", [](const AccessRequest& request) {
    return request.uid == std::optional<std::string>("alice");
  });
  auto alice = client("alice");
  auto bob = client("bob");
  auto nobody = client(std::nullopt);
  runTask(completion(alice->putData("private/a", "secret", png)));

  EXPECT_THAT(completion(bob->putData("private/b", "x", png)), FailsWithCode("unauthorized"));
  EXPECT_THAT(bob->downloadUrl("private/a"), FailsWithCode("unauthorized"));
  EXPECT_THAT(completion(nobody->putData("open/a", "x", png)), FailsWithCode("unauthenticated"));
  EXPECT_THAT(nobody->downloadUrl("private/a"), FailsWithCode("unauthenticated"));
  EXPECT_THAT(alice->downloadUrl("private/missing"), FailsWithCode("object-not-found"));

  auto forged = std::make_unique<EmbeddedObjectStorage>(
      transport, [] { return std::optional<std::string>("v1.e30.AAAA"); }, 4);
  EXPECT_THAT(completion(forged->putData("open/a", "x", png)), FailsWithCode("unauthenticated"));

  // The failing upload's last snapshot says so.
  auto refused = bob->putData("private/c", "x", png);
  EXPECT_THAT(completion(refused), FailsWithCode("unauthorized"));
  EXPECT_EQ(refused->snapshot().state, UploadState::Error);
}

TEST_F(StorageTest, ObjectPathsNeverBecomeFilePaths) {
  auto storage = client("alice");
  serveDownloads();
  for (const std::string& bad :
       {std::string(), std::string("/abs"), std::string("a//b"), std::string("a/"),
        std::string("../escape"), std::string("a/../../escape"), std::string("a/./b"),
        std::string("line\nbreak"), std::string(1025, 'a')}) {
    EXPECT_THAT(completion(storage->putData(bad, "x", png)), FailsWithCode("invalid-argument"))
        << bad;
  }
  // Names that look like paths of the folder itself stay names in the bucket.
  for (const std::string& name : {std::string("objects"), std::string("uploads/x"),
                                  std::string("..a/b.."), std::string("a b/c%2F..")}) {
    runTask(completion(storage->putData(name, name, png)));
    EXPECT_EQ(downloaded(*storage, name), name);
  }
  for (const auto& file : filesIn(folder.path())) {
    EXPECT_TRUE(file.rfind("storage/objects/", 0) == 0) << file;
  }
}

TEST_F(StorageTest, OnlyPlainContentTypesAreTaken) {
  auto storage = client("alice");
  const struct {
    const char* contentType;
    bool taken;
  } cases[] = {
      {"image/png", true},
      {"text/plain; charset=utf-8", true},
      {"application/vnd.api+json;v=2", true},
      {"", true},
      {"text/html\r\nSet-Cookie: a=b", false},
      {"text/html\nX: y", false},
      {"image", false},
      {"image/", false},
      {"a b/c", false},
      {"text/plain; charset", false},
      {"text/plain; charset=\"utf-8\"", false},
  };
  for (const auto& c : cases) {
    const auto upload = storage->putData("open/typed", "x", {c.contentType, {}});
    if (c.taken) {
      EXPECT_EQ(runTask(completion(upload)).contentType, c.contentType);
    } else {
      EXPECT_THAT(completion(upload), FailsWithCode("invalid-argument")) << c.contentType;
    }
  }
  EXPECT_THAT([&] { server->putTrusted("open/trusted", "x", {"text/html\r\nX: y", {}}); },
              test::ThrowsCode("invalid-argument"));
}

TEST_F(StorageTest, AnUploadHoldsNoFileBeforeItsFirstBytes) {
  std::vector<std::string> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(server->beginUpload("open/u" + std::to_string(i), png, "alice"));
  }
  EXPECT_EQ(filesIn(folder / "storage" / "uploads"), std::vector<std::string>{});
  server->appendUpload(uploads[0], "abc");
  EXPECT_EQ(filesIn(folder / "storage" / "uploads").size(), 1u);
  // One finished without bytes is an empty object all the same.
  EXPECT_EQ(server->finishUpload(uploads[1]).size, 0);
  EXPECT_EQ(server->finishUpload(uploads[0]).size, 3);
  server->cancelUpload(uploads[2]);
  EXPECT_EQ(filesIn(folder / "storage" / "uploads"), std::vector<std::string>{});
}

TEST_F(StorageTest, AnAddressStopsServingWhenItsReaderLosesAccess) {
  std::set<std::string> readers = {"alice", "bob"};
  server->rules().add("team/{rest=**}", [&readers](const AccessRequest& request) {
    return request.uid && readers.count(*request.uid);
  });
  serveDownloads();
  auto alice = client("alice");
  auto bob = client("bob");
  runTask(completion(alice->putData("team/a", "shared", png)));
  EXPECT_EQ(downloaded(*alice, "team/a"), "shared");
  const std::string bobsAddress = runTask(bob->downloadUrl("team/a"));

  readers.erase("bob");
  EXPECT_FALSE(server->download(bobsAddress.substr(kDownloads.size())));
  EXPECT_EQ(downloaded(*alice, "team/a"), "shared");
  readers.insert("bob");
  EXPECT_TRUE(server->download(bobsAddress.substr(kDownloads.size())));
}

}  // namespace
}  // namespace trevix
