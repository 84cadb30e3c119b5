/*
 * Tests image caching at three levels: a byte store in memory that drops the least recently used
 * entries, the decoding of data: addresses, and a backend that downloads images and keeps them in
 * memory and on disk. The backend tests use a local scripted server, a manual clock and a
 * temporary folder. A load can finish before its disk work does, so files are looked at after
 * settleDisk(). The number of requests the server has seen tells a cached answer from a new
 * download.
 */
#include "gateway/media/rivu_image_cache.h"
#include "gateway/media/rivu_image_cache_backend.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "net/scripted_http_server.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using testing::HasSubstr;

// A find() counts as use. image0 was stored first and would be the one to go at the 101st entry,
// but having been touched it stays and image1 goes instead.
TEST(ImageByteCacheTest, KeepsTheMostRecentHundredWithinThirtyTwoMegabytes) {
  ImageByteCache cache;
  for (int i = 0; i < 100; ++i) cache.put("image" + std::to_string(i), "x");
  ASSERT_NE(cache.find("image0"), nullptr);  // touched: now the most recent
  cache.put("image100", "x");
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_NE(cache.find("image0"), nullptr);
  EXPECT_EQ(cache.find("image1"), nullptr);  // the least recent went

  // Bytes are bounded too: two halves fill it exactly; one more byte drops the least recent.
  ImageByteCache halves;
  // The limit itself is still allowed. Adding "c" goes one byte over it, and because "a" was
  // touched, the whole of "b" is dropped, leaving "a" and "c".
  halves.put("a", std::string(ImageByteCache::kMaximumBytes / 2, 'a'));
  halves.put("b", std::string(ImageByteCache::kMaximumBytes / 2, 'b'));
  EXPECT_EQ(halves.bytes(), ImageByteCache::kMaximumBytes);
  ASSERT_NE(halves.find("a"), nullptr);
  halves.put("c", "c");
  EXPECT_EQ(halves.find("b"), nullptr);
  EXPECT_NE(halves.find("a"), nullptr);
  EXPECT_EQ(halves.size(), 2u);
}

TEST(RivuImageCacheTest, DecodesDataAddresses) {
  RivuImageCache cache;
  struct Case {
    std::string uri;
    std::string bytes;
  };
  // Scheme and base64 marker are matched without regard to case, and the media type may be
  // missing. Without the marker the data is percent-decoded text, so "%2C" becomes a comma.
  for (const Case& c :
       std::vector<Case>{{"data:image/png;base64," + base64Encode("\x89PNG"), "\x89PNG"},
                         {"DATA:image/gif;BASE64," + base64Encode("GIF89a"), "GIF89a"},
                         {"data:,a%20b%2Cc", "a b,c"},
                         {"data:image/svg+xml,%3Csvg%3E", "<svg>"}}) {
    EXPECT_EQ(cache.embeddedBytes(c.uri), c.bytes) << c.uri;
    EXPECT_EQ(cache.embeddedBytes(c.uri), c.bytes) << c.uri;  // from memory
  }
  // In turn: no data scheme, no comma before the data, a single base64 digit, padding in the
  // middle, and an ordinary web address. They share one error code.
  for (const std::string bad : {"image/png;base64,AAAA", "data:image/png;base64", "data:;base64,A",
                                "data:;base64,AA=A", "http://x/y.png"}) {
    EXPECT_THAT([&] { cache.embeddedBytes(bad); }, test::ThrowsCode("image_format")) << bad;
  }
}

class ImageCacheBackendTest : public ::testing::Test {
 protected:
  // Kept by the fixture, which lets the disk work they queued end while the clock exists.
  RivuImageCacheBackend& makeCache() {
    // The caches of one test share a folder and a server, but each has its own memory. A second
    // cache therefore shows what can be read from disk alone.
    caches.push_back(std::make_unique<RivuImageCacheBackend>(
        clock, RivuImageCacheBackend::Options{folder / "cache", {server.address()}}));
    return *caches.back();
  }
  void TearDown() override {
    for (const auto& cache : caches) settleDisk(*cache);
  }
  std::string address(const std::string& name) const { return server.address() + "/o/" + name; }
  // The file name is derived from the full address, so the same name on another server would be
  // another file.
  std::filesystem::path fileOf(const std::string& name) const {
    return imageFolder() / RivuImageCacheBackend::keyFor(address(name));
  }
  std::filesystem::path imageFolder() const {
    return folder / "cache" / std::string(RivuImageCacheBackend::kFolderName);
  }
  // Waits until the disk work queued so far has run: an eviction runs after it on the chain.
  void settleDisk(RivuImageCacheBackend& cache) { runTask(cache.evict("settle")); }
  // The times are set after the stream, a temporary, has written and closed the file at the end of
  // its statement; a later write would make the file look new again.
  void writeAgedFile(const std::filesystem::path& path, const std::string& bytes, Duration age) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    const auto seconds = (clock.now() - age).microsecondsSinceEpoch() / 1'000'000;
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  test::TempDir folder;
  // Starts at the system's time, so that ages computed with this clock fit the times the file
  // system gives to new files.
  ManualClock clock{
      Instant::fromMicrosecondsSinceEpoch(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count())};
  test::ScriptedHttpServer server;
  // Declared last and so destroyed first, while the clock, server and folder the caches were set
  // up with still exist.
  std::vector<std::unique_ptr<RivuImageCacheBackend>> caches;
};

TEST_F(ImageCacheBackendTest, LoadsOnceThenServesFromMemoryAndDisk) {
  server.script({.status = 200, .body = "png-bytes"});
  auto& cache = makeCache();
  // Two loads at once share one request.
  auto first = cache.load(address("a.png"));
  // Started before the first load is awaited, so it finds that download under way and joins it.
  auto second = cache.load(address("a.png"));
  EXPECT_EQ(runTask(std::move(first)), "png-bytes");
  EXPECT_EQ(runTask(std::move(second)), "png-bytes");
  EXPECT_EQ(runTask(cache.load(address("a.png"))), "png-bytes");
  settleDisk(cache);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::readFile(fileOf("a.png")), "png-bytes");
  struct stat info {};
  ASSERT_EQ(::stat(imageFolder().c_str(), &info), 0);
  // The mask removes the file type bits; what remains is access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Another engine (or the next start) reads it from disk.
  EXPECT_EQ(runTask(makeCache().load(address("a.png"))), "png-bytes");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ImageCacheBackendTest, FailedLoadsKeepNothingAndTheNextOneTriesAgain) {
  auto& cache = makeCache();
  struct Case {
    test::ScriptedHttpServer::Reply reply;
    std::string code;
    std::string message;
  };
  // Announces 40000000 bytes in a header of its own and then sends no body. The clock does not
  // move either, so the refusal has to come from the announced length and not from received bytes
  // or a timeout.
  test::ScriptedHttpServer::Reply declaredTooLarge{.status = 200, .body = ""};
  declaredTooLarge.announceLength = false;
  declaredTooLarge.headers = {{"content-length", "40000000"}};
  declaredTooLarge.stallAfter = 0;
  const std::vector<Case> cases = {
      {{.status = 404, .body = "missing"}, "image_request_failed", "Image request failed (404)."},
      {{.status = 200, .body = ""}, "image_format", "Image is empty."},
      {declaredTooLarge, "image_format", "Image exceeds the attachment byte limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server.script(c.reply);
    EXPECT_THAT(cache.load(address("b.png")), FailsWithCode(c.code, c.message));
    // Lets queued disk work finish first, otherwise a file written late could be missed by the
    // check.
    settleDisk(cache);
    EXPECT_FALSE(std::filesystem::exists(fileOf("b.png")));
  }
  server.script({.status = 200, .body = "finally"});
  EXPECT_EQ(runTask(cache.load(address("b.png"))), "finally");
  // Each failure led to a request of its own and the success to one more, so no failure was
  // remembered for the address.
  EXPECT_EQ(server.requests().size(), cases.size() + 1);
}

TEST_F(ImageCacheBackendTest, ABodyThatStopsComingFailsWithinThirtySeconds) {
  // Sends the first 4 bytes, "part", and then nothing more.
  server.script({.status = 200, .body = "partial-image", .stallAfter = 4});
  auto& cache = makeCache();
  auto loading = cache.load(address("slow.png"));
  ASSERT_TRUE(spinUntil([&] { return !server.requests().empty(); }));
  // The condition is never true, so this just keeps things running for 50 ms and lets the first
  // bytes arrive before the clock jumps.
  spinUntil([] { return false; }, 50ms);
  clock.advance(30s);
  EXPECT_THAT(std::move(loading), FailsWithCode("image_request_failed"));
}

TEST_F(ImageCacheBackendTest, OnlyTheDownloadHostsAddressesAreLoaded) {
  auto& cache = makeCache();
  // Another port, other hosts and a file address are refused. The last entry turns "http" into
  // "https" and keeps host and port, so the scheme has to match as well.
  for (const std::string& other :
       {std::string("http://127.0.0.1:1/o/a.png"), std::string("https://elsewhere.example/a.png"),
        std::string("http://attacker.example") + "/o/a.png", std::string("file:///etc/passwd"),
        server.address().replace(0, 4, "https") + "/o/a.png"}) {
    EXPECT_THAT(cache.load(other), FailsWithCode("image_address_refused")) << other;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ImageCacheBackendTest, AnEvictionDuringTheDownloadCancelsItAndStoresNothing) {
  server.script({.status = 200, .body = "never", .silent = true});
  auto& cache = makeCache();
  auto loading = cache.load(address("c.png"));
  // The eviction has to meet a download in progress, so the test waits until the server has the
  // request.
  ASSERT_TRUE(spinUntil([&] { return !server.requests().empty(); }));
  runTask(cache.evict(address("c.png")));
  EXPECT_THAT(std::move(loading),
              FailsWithCode("image_request_cancelled", "Image request was cancelled."));
  settleDisk(cache);
  EXPECT_FALSE(std::filesystem::exists(fileOf("c.png")));

  // An eviction after a load removes it from every level.
  server.script({.status = 200, .body = "kept"});
  EXPECT_EQ(runTask(cache.load(address("c.png"))), "kept");
  settleDisk(cache);
  ASSERT_TRUE(std::filesystem::exists(fileOf("c.png")));
  runTask(cache.evict(address("c.png")));
  // No settleDisk() is needed here: the task of evict() ends after the file has been removed.
  EXPECT_FALSE(std::filesystem::exists(fileOf("c.png")));
  server.script({.status = 200, .body = "again"});
  // Getting the new body shows that the copy in memory went too; otherwise "kept" would come back.
  EXPECT_EQ(runTask(cache.load(address("c.png"))), "again");
}

TEST_F(ImageCacheBackendTest, TheDiskKeepsTwoHundredFreshFilesAndDropsStaleWrites) {
  // 200 images cached over the last days, the oldest first; one past its lifetime; an
  // interrupted write.
  std::vector<std::filesystem::path> cached;
  // The ages run from 100 hours for the first file down to 96 hours and 41 minutes for the last,
  // so the lowest index is the oldest.
  for (int i = 0; i < 200; ++i) {
    cached.push_back(imageFolder() / RivuImageCacheBackend::keyFor("old" + std::to_string(i)));
    writeAgedFile(cached.back(), "old", std::chrono::hours(100) - std::chrono::minutes(i));
  }
  const std::filesystem::path expired = fileOf("expired.png");
  // One second past the lifetime, stored under the name the cache will look for. The load must
  // ignore it and replace it with the new download.
  writeAgedFile(expired, "stale", RivuImageCacheBackend::kDiskLifetime + 1s);
  const std::filesystem::path interrupted =
      imageFolder() / (RivuImageCacheBackend::keyFor("cut") + ".writing");
  writeAgedFile(interrupted, "half", 1s);

  auto& cache = makeCache();
  server.script({.status = 200, .body = "fresh"});
  EXPECT_EQ(runTask(cache.load(address("expired.png"))), "fresh");  // not read from disk
  settleDisk(cache);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(interrupted));
  EXPECT_EQ(test::readFile(expired), "fresh");

  server.script({.status = 200, .body = "newest"});
  EXPECT_EQ(runTask(cache.load(address("new.png"))), "newest");
  settleDisk(cache);
  // With the two downloads there are 202 images for 200 places, so the two oldest go and the third
  // stays.
  EXPECT_FALSE(std::filesystem::exists(cached[0]));
  EXPECT_FALSE(std::filesystem::exists(cached[1]));
  EXPECT_TRUE(std::filesystem::exists(cached[2]));
  EXPECT_TRUE(std::filesystem::exists(fileOf("new.png")));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(imageFolder())) {
    ++files;
  }
  // Counts whatever is in the folder: 198 aged files and the two downloads. A leftover partial
  // write would make it one too many.
  EXPECT_EQ(files, RivuImageCacheBackend::kMaximumDiskFiles);
}

TEST_F(ImageCacheBackendTest, AFolderThatIsNotTheUsersOwnIsNotUsed) {
  // The image folder becomes a link to this one, so anything written through the link would show
  // up here.
  const std::filesystem::path elsewhere = folder / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(folder / "cache");
  std::filesystem::create_directory_symlink(elsewhere, imageFolder());
  server.script({.status = 200, .body = "memory-only"});
  auto& cache = makeCache();
  EXPECT_EQ(runTask(cache.load(address("d.png"))), "memory-only");
  settleDisk(cache);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // The load still works without the disk, and the second one is answered from memory, as the
  // single request shows.
  EXPECT_EQ(runTask(cache.load(address("d.png"))), "memory-only");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace trevix
