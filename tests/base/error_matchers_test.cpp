/*
 * Tests the gmock matchers that other tests use to check errors. The Throws matchers call a
 * callable and the Fails matchers run a task; both then compare the error's type, code, message or
 * other properties. Failed matches are run by hand with a listener, because the explanation they
 * write is part of what is checked.
 */
#include "support/error_matchers.h"

#include "base/channels/channel_error.h"
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace trevix::test {
namespace {

using ::testing::HasSubstr;

// The co_return is not reached but makes this a coroutine, so the error is stored in the task and
// appears when a matcher runs it, not at the call.
QCoro::Task<int> failingWith(std::string code) {
  throw Error(std::move(code), "It failed.");
  co_return 0;
}

QCoro::Task<int> succeeding() {
  co_return 1;
}

TEST(ErrorMatchersTest, MatchTheCodeAndTheMessageOfWhatWasThrown) {
  const auto throwing = [] { throw Error("bad_input", "The input is bad."); };
  EXPECT_THAT(throwing, ThrowsCode("bad_input"));
  EXPECT_THAT(throwing, ThrowsCode("bad_input", "The input is bad."));
  // Code and message can be given as matchers as well as plain strings.
  EXPECT_THAT(throwing, ThrowsCode(HasSubstr("bad"), HasSubstr("input")));
  // The code is right here and the message is not, which shows that both have to match.
  EXPECT_THAT(throwing, ::testing::Not(ThrowsCode("bad_input", "Another sentence.")));
  EXPECT_THAT(failingWith("gone"), FailsWithCode("gone", "It failed."));
  EXPECT_THAT(failingWith("gone"), ::testing::Not(FailsWithCode("here")));
}

TEST(ErrorMatchersTest, ExplainWhatHappenedInstead) {
  using Action = std::function<void()>;
  // Lambdas have distinct types, so std::function gives the rows one common action type that the
  // stored matchers can accept.
  struct Case {
    const char* name;
    ::testing::Matcher<const Action&> matcher;
    Action action;
    std::string explanation;
  };
  // In the last row the code is the expected one but the type is the base Error. The type is
  // therefore decided first, and the error is reported as another exception.
  const Case cases[] = {
      {"nothing", ThrowsCode("closed"), [] {}, "ended without an error"},
      {"another code", ThrowsCode("closed"), [] { throw Error("other", "Other."); },
       "threw code \"other\", message \"Other.\""},
      {"not an Error", ThrowsCode("closed"), [] { throw std::runtime_error("plain"); },
       "threw another exception: plain"},
      {"not the named type", ThrowsCode<ChannelError>("closed"),
       [] { throw Error("closed", "Closed."); }, "threw another exception: closed: Closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::StringMatchResultListener listener;
    EXPECT_FALSE(c.matcher.MatchAndExplain(c.action, &listener));
    EXPECT_THAT(listener.str(), HasSubstr(c.explanation));
  }
  ::testing::StringMatchResultListener listener;
  const ::testing::Matcher<const QCoro::Task<int>&> fails = FailsWithCode("gone");
  // A task that ends with a value is explained in the same words as a callable that simply
  // returns.
  EXPECT_FALSE(fails.MatchAndExplain(succeeding(), &listener));
  EXPECT_THAT(listener.str(), HasSubstr("ended without an error"));
}

TEST(ErrorMatchersTest, RunTheActionOnceEvenWhenExplainingAFailure) {
  int calls = 0;
  const auto counted = [&calls] {
    ++calls;
    throw Error("counted", "Counted.");
  };
  // A failed expectation asks the matcher twice, first for the result and then for the
  // explanation. The matcher has to keep the first outcome, or the action's side effects would
  // happen twice and the explanation could describe a different run.
  const ::testing::Matcher<const decltype(counted)&> matcher = ThrowsCode("something else");
  EXPECT_FALSE(matcher.Matches(counted));
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(matcher.MatchAndExplain(counted, &listener));  // what gtest does on a failure
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(listener.str(), HasSubstr("\"counted\""));
}

TEST(ErrorMatchersTest, MatchMoreOfTheErrorThanItsCode) {
  using ::testing::Property;
  const auto throwing = [] { throw ChannelError("denied", "Denied.", Value{{"status", 5}}); };
  EXPECT_THAT(throwing, ThrowsErrorThat<ChannelError>(
                            Property(&ChannelError::details, Value{{"status", 5}})));
  // Only the value inside the details differs from the expectation above, so the details must be
  // compared by content.
  EXPECT_THAT(throwing, ::testing::Not(ThrowsErrorThat<ChannelError>(
                            Property(&ChannelError::details, Value{{"status", 6}}))));
  // Without a type argument the property is read from the base Error.
  EXPECT_THAT(failingWith("gone"), FailsWithErrorThat(Property(&Error::code, "gone")));

  struct Case {
    const char* name;
    std::function<void()> action;
    std::string explanation;
  };
  const Case cases[] = {
      {"nothing", [] {}, "ended without an error"},
      {"not the named type", [] { throw Error("denied", "Denied."); },
       "threw another exception: denied: Denied."},
  };
  // One matcher serves both rows, so an outcome it kept for the first action must not be used to
  // explain the second.
  const ::testing::Matcher<const std::function<void()>&> matcher =
      ThrowsErrorThat<ChannelError>(Property(&ChannelError::code, "denied"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::StringMatchResultListener listener;
    EXPECT_FALSE(matcher.MatchAndExplain(c.action, &listener));
    EXPECT_THAT(listener.str(), HasSubstr(c.explanation));
  }
}

}  // namespace
}  // namespace trevix::test
