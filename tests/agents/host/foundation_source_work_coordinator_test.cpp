/*
 * Plays short scripts of reservations, releases and capacity changes against a fresh ledger and
 * compares who holds a place at the end, in order. The scripts are plain data built by small
 * helpers, so a new rule is one more table entry, and a single loop applies the steps. Separate
 * tests cover what a script cannot express: the error for a blank owner, and the signal a
 * reservation sets up and a holder's release completes.
 */
#include "agents/host/foundation_source_work_coordinator.h"

#include "gateway/workspace/rivu_release_gateway.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_source_work_coordinator_test {

// One step on the ledger: a reservation (with whether it is granted), a release, or a new
// capacity (nullopt: unset).
struct LedgerStep {
  enum class Kind { Reserve, Release, Capacity } kind;
  std::string owner;
  // The answer tryReserve is expected to give; read for Reserve steps only.
  bool granted = false;
  std::optional<std::size_t> capacity = std::nullopt;
};

// A refused reservation is written with false and stays in the script, so the owner list at the
// end also shows that it left nothing behind.
LedgerStep reserve(std::string owner, bool granted) {
  return {LedgerStep::Kind::Reserve, std::move(owner), granted};
}
LedgerStep release(std::string owner) { return {LedgerStep::Kind::Release, std::move(owner)}; }
LedgerStep capacity(std::optional<std::size_t> value) {
  return {LedgerStep::Kind::Capacity, "", false, value};
}
// Names run from "run-0" to "run-<count - 1>", so a count of 10 ends at "run-9".
std::vector<LedgerStep> reserveNumbered(int count, bool granted) {
  std::vector<LedgerStep> steps;
  for (int i = 0; i < count; ++i) steps.push_back(reserve("run-" + std::to_string(i), granted));
  return steps;
}
// Lets a generated run of steps stand in front of handwritten ones, which a braced list alone
// cannot do.
std::vector<LedgerStep> concat(std::vector<std::vector<LedgerStep>> parts) {
  std::vector<LedgerStep> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct LedgerCase {
  const char* name;
  std::vector<LedgerStep> steps;
  std::vector<std::string> owners;  // after the steps
};

const std::vector<LedgerCase>& ledgerCases() {
  // In the lowered-capacity case three hold places when the limit drops to 1. After "a" leaves
  // there are two and after "b" one, which still fills the limit, so "d" is refused both times;
  // only when "c" leaves does it get in.
  static const std::vector<LedgerCase> cases = {
      {"a full ledger takes a newcomer after a release",
       {capacity(2), reserve("a", true), reserve("b", true), reserve("c", false), release("a"),
        reserve("c", true)},
       {"b", "c"}},
      {"names are compared trimmed",
       {reserve("main-chat", true), reserve(" main-chat ", false), release(" main-chat ")},
       {}},
      {"an unset capacity holds ten and refuses the eleventh",
       concat({reserveNumbered(10, true), {reserve("eleventh", false)}}),
       {"run-0", "run-1", "run-2", "run-3", "run-4", "run-5", "run-6", "run-7", "run-8",
        "run-9"}},
      {"a lowered capacity evicts nobody and refuses until enough released",
       {reserve("a", true), reserve("b", true), reserve("c", true), capacity(1),
        reserve("d", false), release("a"), reserve("d", false), release("b"), reserve("d", false),
        release("c"), reserve("d", true)},
       {"d"}},
      {"a release of a name that holds nothing changes nothing",
       {reserve("a", true), release("b"), release("")},
       {"a"}},
      {"owners keep the order they reserved in",
       {reserve("z", true), reserve("a", true), reserve("m", true)},
       {"z", "a", "m"}},
  };
  return cases;
}

TEST(FoundationSourceWorkCoordinatorTest, LedgerCasesEndWithTheirOwners) {
  for (const LedgerCase& ledgerCase : ledgerCases()) {
    SCOPED_TRACE(ledgerCase.name);
    FoundationSourceWorkCoordinator ledger;
    for (std::size_t i = 0; i < ledgerCase.steps.size(); ++i) {
      const LedgerStep& step = ledgerCase.steps[i];
      // Names the step by its index as well, because the same owner can appear several times in a
      // script.
      SCOPED_TRACE("step " + std::to_string(i) + " " + step.owner);
      switch (step.kind) {
        case LedgerStep::Kind::Reserve:
          EXPECT_EQ(ledger.tryReserve(step.owner), step.granted);
          break;
        case LedgerStep::Kind::Release:
          ledger.release(step.owner);
          break;
        case LedgerStep::Kind::Capacity:
          ledger.setCapacity(step.capacity);
          break;
      }
    }
    EXPECT_EQ(ledger.owners(), ledgerCase.owners);
  }
}

// Whitespace alone counts as blank, in keeping with the trimmed names. The last two checks show
// that the error comes before any change: no owner is listed and no signal was made.
TEST(FoundationSourceWorkCoordinatorTest, ABlankOwnerIsAnArgumentError) {
  FoundationSourceWorkCoordinator ledger;
  for (const char* blank : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(blank);
    EXPECT_THAT([&] { ledger.tryReserve(blank); },
                test::ThrowsErrorThat<RivuArgumentError>(::testing::AllOf(
                    ::testing::Property(&RivuArgumentError::name, "owner"),
                    ::testing::Property(&RivuArgumentError::message, "must not be empty"))));
  }
  EXPECT_TRUE(ledger.owners().empty());
  EXPECT_FALSE(ledger.releaseSignal());
}

TEST(FoundationSourceWorkCoordinatorTest, OnlyAHoldersReleaseCompletesTheSignal) {
  FoundationSourceWorkCoordinator ledger;
  ASSERT_TRUE(ledger.tryReserve("a"));
  // Kept as a copy, because the ledger gives up its own signal on release and the test has to see
  // this one complete.
  const std::optional<Future<>> first = ledger.releaseSignal();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ledger.tryReserve("b"));
  ASSERT_TRUE(ledger.releaseSignal());
  EXPECT_TRUE(ledger.releaseSignal() == *first);  // one signal for all reservations

  // A name that holds nothing must not wake anyone, so the signal stays both open and the same.
  ledger.release("nobody");
  EXPECT_FALSE(first->isDone());
  ASSERT_TRUE(ledger.releaseSignal());
  EXPECT_TRUE(ledger.releaseSignal() == *first);

  ledger.release("a");
  EXPECT_TRUE(first->isDone());
  // "b" still holds its place here, so the absence of a signal means that none has been asked for
  // since, not that the ledger is empty.
  EXPECT_FALSE(ledger.releaseSignal());  // taken by the release

  // The next reservation makes a fresh signal, which the next release completes.
  ASSERT_TRUE(ledger.tryReserve("c"));
  const std::optional<Future<>> second = ledger.releaseSignal();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isDone());
  // "b" reserved before this second signal existed and still completes it: the signal belongs to
  // the ledger, not to one owner. The padded name also shows that a release trims before it looks.
  ledger.release(" b ");
  EXPECT_TRUE(second->isDone());
}

}  // namespace foundation_source_work_coordinator_test
}  // namespace trevix
