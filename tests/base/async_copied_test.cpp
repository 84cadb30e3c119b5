/*
 * Checks that a coroutine returning copied(member) gives its caller a copy and leaves the member
 * as it was. A Holder keeps the state, and the test compares both the returned values and the
 * stored ones with copies taken beforehand.
 */
#include "base/async/copied.h"

#include "support/run_task.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace async_copied_test {

using test::runTask;

// Lasting state of the kinds a coroutine hands back: a member and a value behind an optional.
class Holder {
 public:
  QCoro::Task<std::string> name() { co_return copied(m_name); }
  QCoro::Task<std::vector<std::string>> tags() { co_return copied(*m_tags); }
  const std::string& storedName() const { return m_name; }
  const std::vector<std::string>& storedTags() const { return *m_tags; }

 private:
  std::string m_name = "a name long enough to live on the heap";
  std::optional<std::vector<std::string>> m_tags = std::vector<std::string>{"one", "two"};
};

TEST(CopiedTest, AMemberReturnedTwiceStaysWithItsOwner) {
  Holder holder;
  const std::string name = holder.storedName();
  const std::vector<std::string> tags = holder.storedTags();
  // One round would not be enough: a value moved out of the member is still correct the first
  // time, and only the second call would return what the move left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(runTask(holder.name()), name);
    EXPECT_EQ(runTask(holder.tags()), tags);
  }
  EXPECT_EQ(holder.storedName(), name);
  EXPECT_EQ(holder.storedTags(), tags);
}

}  // namespace async_copied_test
}  // namespace trevix
