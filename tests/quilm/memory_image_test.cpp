/*
 * Loads images through a memory image cache and checks what it keeps, what it drops and when it
 * asks the owner of the bytes to evict them. Each image carries an id, a loader and an evict
 * callback; the fixture's versions count their calls in loads and evictions. The cache answers a
 * load with a future of the decoded image, which the tests run to its end before they look at the
 * counters.
 */
#include "quilm/image/async_memory_image.h"

#include "base/error.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

QByteArray pngBytes() {
  QImage image(4, 3, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class MemoryImageTest : public ::testing::Test {
 protected:
  AsyncMemoryImage image(std::string id, QByteArray bytes) {
    // The bytes are captured by copy because the loader runs after this function has returned.
    // Both callbacks write to the fixture, which must outlive them.
    return AsyncMemoryImage{std::move(id),
                            [this, bytes]() -> QCoro::Task<QByteArray> {
                              ++loads;
                              co_return bytes;
                            },
                            [this]() -> QCoro::Task<void> {
                              ++evictions;
                              co_return;
                            }};
  }

  // Wraps the cache's future in a task so that runTask can drive it and rethrow its error; evict
  // needs no such wrapper.
  static QCoro::Task<QImage> await(Future<QImage> future) { co_return co_await future; }

  // Gives work posted after a failed decode a few rounds to finish before a test checks the cache
  // or loads again.
  static void flush() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
  }

  std::shared_ptr<MemoryImageCache> cache = MemoryImageCache::create();
  int loads = 0;
  int evictions = 0;
};

TEST_F(MemoryImageTest, ImagesWithTheSameIdShareOneEntry) {
  const QImage first = test::runTask(await(cache->load(image("a", pngBytes()))));
  // These bytes would not decode, so a 4 x 3 result and a single load show that the id alone picks
  // the entry.
  const QImage second = test::runTask(await(cache->load(image("a", QByteArray("other")))));
  EXPECT_EQ(first.size(), QSize(4, 3));
  EXPECT_EQ(second.size(), QSize(4, 3));
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(image("a", {}) == image("a", pngBytes()));
}

TEST_F(MemoryImageTest, CorruptBytesAreEvictedFromTheOwnerAndTheCache) {
  EXPECT_THROW(test::runTask(await(cache->load(image("bad", QByteArray("not an image"))))), Error);
  // Checked before any flush: the owner's eviction has to be complete by the time the load throws.
  EXPECT_EQ(evictions, 1);
  flush();
  EXPECT_FALSE(cache->contains("bad"));
  // A later request loads again.
  const QImage again = test::runTask(await(cache->load(image("bad", pngBytes()))));
  EXPECT_EQ(loads, 2);
  EXPECT_FALSE(again.isNull());
}

TEST_F(MemoryImageTest, ALoaderFailurePassesUnchangedAndKeepsNothing) {
  AsyncMemoryImage failing{"f",
                           []() -> QCoro::Task<QByteArray> {
                             throw Error("offline", "No connection.");
                             // Not reached, but it makes the lambda a coroutine. Without it the
                             // error would be thrown by the call itself instead of arriving
                             // through the task.
                             co_return QByteArray();
                           },
                           [this]() -> QCoro::Task<void> {
                             ++evictions;
                             co_return;
                           }};
  EXPECT_THAT([&] { test::runTask(await(cache->load(failing))); }, test::ThrowsCode("offline"));
  EXPECT_EQ(evictions, 0);
  EXPECT_FALSE(cache->contains("f"));
}

TEST_F(MemoryImageTest, EvictAwaitsTheOwnerThenSaysWhetherTheImageWasCached) {
  test::runTask(await(cache->load(image("e", pngBytes()))));
  // The empty bytes do not matter, as the entry is found by id. The first call finds it and
  // returns true, the second finds nothing and returns false.
  EXPECT_TRUE(test::runTask(cache->evict(image("e", {}))));
  EXPECT_EQ(evictions, 1);
  EXPECT_FALSE(test::runTask(cache->evict(image("e", {}))));
}

TEST_F(MemoryImageTest, ARetryEvictsOnlyBytesTheOwnerCanFetchAgain) {
  struct Case {
    const char* what;
    bool refetchable;
    int evictions;
  };
  // A pending attachment's bytes are the user's only copy; a remote image's are a cached copy,
  // evicted on each failed decode and on the retry.
  for (const Case& c : {Case{"pending attachment", false, 0}, Case{"remote image", true, 3}}) {
    SCOPED_TRACE(c.what);
    evictions = 0;
    loads = 0;
    AsyncMemoryImage undecodable = image(c.what, QByteArray("not an image"));
    undecodable.refetchable = c.refetchable;
    EXPECT_THROW(test::runTask(await(cache->load(undecodable))), Error);
    flush();
    // The retry: evict, then load again.
    test::runTask(cache->evict(undecodable));
    EXPECT_THROW(test::runTask(await(cache->load(undecodable))), Error);
    flush();
    // For the remote image this is 1 for the first decode, 1 for the explicit evict and 1 for the
    // second decode. Two loads in both cases show that the failed entry is dropped even when the
    // owner is not asked to evict.
    EXPECT_EQ(evictions, c.evictions);
    EXPECT_EQ(loads, 2);
  }
}

}  // namespace
}  // namespace trevix
