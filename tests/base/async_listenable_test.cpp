/*
 * Checks how a notification round copes with listeners that change the list, throw, or end the
 * Listenable itself while it runs. Listeners write to a log or a counter, which the test reads as
 * soon as notifyListeners() returns.
 */
#include "base/async/listenable.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

TEST(ListenableTest, NotifiesInOrderAndHandlesChangesDuringARound) {
  Listenable listenable;
  std::vector<std::string> log;
  Listenable::ListenerId second = 0;
  Listenable::ListenerId added = 0;
  listenable.addListener([&] {
    log.push_back("first");
    listenable.removeListener(second);  // before its turn
    // `added` is 0 only until the first registration, so later rounds add nothing more. The new
    // listener is not called in the round that added it: it is missing from the first log and
    // comes last in the second.
    if (added == 0) added = listenable.addListener([&] { log.push_back("added"); });
  });
  second = listenable.addListener([&] { log.push_back("second"); });
  Listenable::ListenerId self = 0;
  self = listenable.addListener([&] {
    log.push_back("self");
    listenable.removeListener(self);  // itself, while running
  });
  listenable.addListener([&] { throw std::runtime_error("logged, not fatal"); });
  listenable.addListener([&] { log.push_back("last"); });

  listenable.notifyListeners();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "self", "last"}));
  log.clear();
  listenable.notifyListeners();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "last", "added"}));
  listenable.removeListener(12345);  // unknown ids are ignored
}

TEST(ListenableTest, NotifiesOnlyWhileAlive) {
  Listenable listenable;
  int calls = 0;
  listenable.addListener([&] {
    ++calls;
    listenable.dispose();
  });
  listenable.addListener([&] { ++calls; });
  listenable.notifyListeners();
  EXPECT_EQ(calls, 1) << "disposed during the round";
  EXPECT_TRUE(listenable.isDisposed());
  EXPECT_FALSE(listenable.hasListeners());
  listenable.addListener([&] { ++calls; });
  listenable.notifyListeners();
  EXPECT_EQ(calls, 1);

  auto owned = std::make_unique<Listenable>();
  int later = 0;
  // Destroys the Listenable from inside its own notifyListeners(), so the rest of the round must
  // not touch its members.
  owned->addListener([&] { owned.reset(); });
  owned->addListener([&] { ++later; });
  owned->notifyListeners();
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(later, 0) << "destroyed during the round";
}

}  // namespace
}  // namespace trevix
