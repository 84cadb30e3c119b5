#pragma once

// Matchers for what a test expects to be thrown, by the error's code and, optionally, message:
//
//   EXPECT_THAT([&] { server->createCustomToken(""); }, ThrowsCode("invalid-argument"));
//   EXPECT_THAT(store.resolve("x"), FailsWithCode("not_found", HasSubstr("x")));
//
// ThrowsCode takes a callable and calls it; FailsWithCode takes a QCoro::Task and runs it to
// completion on the test's event loop (runTask). Code and message are texts or string matchers.
// The error type defaults to trevix::Error; name a subtype where the test cares
// (ThrowsCode<CallableError>("deadline-exceeded")). Anything else thrown is a mismatch that says
// what was thrown.
//
// Where a test checks more of the error than its code and message, ThrowsErrorThat and
// FailsWithErrorThat match the error itself:
//
//   EXPECT_THAT(call(), FailsWithErrorThat<CallableError>(
//                           Property(&CallableError::details, Value{{"field", "text"}})));

#include "base/error.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace trevix::test {

namespace internal {

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<QCoro::Task<T>> : std::true_type {};

// What an action or a task ended with.
struct Outcome {
  enum class Kind { nothing, expected, other } kind = Kind::nothing;
  std::string code;
  std::string message;
  std::string other;  // what another exception said
};

template <typename E>
Outcome outcomeOf(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const E& error) {
    return Outcome{Outcome::Kind::expected, error.code(), error.message(), {}};
  } catch (...) {
    return Outcome{Outcome::Kind::other, {}, {}, describeException(thrown)};
  }
}

using MessageMatcher = std::optional<::testing::Matcher<const std::string&>>;

inline MessageMatcher messageMatcher() {
  return std::nullopt;
}
template <typename M>
MessageMatcher messageMatcher(M&& message) {
  return ::testing::Matcher<const std::string&>(std::forward<M>(message));
}

template <typename E>
class ErrorMatcherBase {
 public:
  ErrorMatcherBase(bool isTask, ::testing::Matcher<const std::string&> code, MessageMatcher message)
      : m_isTask(isTask), m_code(std::move(code)), m_message(std::move(message)) {}

  void DescribeTo(std::ostream* os) const { describe(os, m_isTask ? "fails with" : "throws"); }
  void DescribeNegationTo(std::ostream* os) const {
    describe(os, m_isTask ? "does not fail with" : "does not throw");
  }

 protected:
  // gtest runs a failed matcher a second time to explain it; an action or a task runs only once,
  // so the second run reads the first one's outcome.
  template <typename Run>
  bool matchOnce(const void* subject, Run&& run, ::testing::MatchResultListener* listener) const {
    if (!m_outcome || m_subject != subject) {
      m_outcome = run();
      m_subject = subject;
    }
    const Outcome& outcome = *m_outcome;
    switch (outcome.kind) {
      case Outcome::Kind::nothing:
        *listener << "ended without an error";
        return false;
      case Outcome::Kind::other:
        *listener << (m_isTask ? "failed with" : "threw")
                  << " another exception: " << outcome.other;
        return false;
      case Outcome::Kind::expected:
        break;
    }
    *listener << (m_isTask ? "failed with" : "threw") << " code \"" << outcome.code
              << "\", message \"" << outcome.message << "\"";
    return m_code.Matches(outcome.code) && (!m_message || m_message->Matches(outcome.message));
  }

 private:
  void describe(std::ostream* os, const char* verb) const {
    *os << verb << " an error whose code ";
    m_code.DescribeTo(os);
    if (m_message) {
      *os << " and whose message ";
      m_message->DescribeTo(os);
    }
  }

  bool m_isTask;
  ::testing::Matcher<const std::string&> m_code;
  MessageMatcher m_message;
  mutable std::optional<Outcome> m_outcome;
  mutable const void* m_subject = nullptr;
};

template <typename E>
class ThrowsCodeMatcher : public ErrorMatcherBase<E> {
 public:
  using ErrorMatcherBase<E>::ErrorMatcherBase;

  template <typename F>
  bool MatchAndExplain(const F& action, ::testing::MatchResultListener* listener) const {
    static_assert(!IsTask<std::invoke_result_t<const F&>>::value,
                  "the action returns a task: match the task with FailsWithCode");
    return this->matchOnce(
        &action,
        [&action] {
          try {
            (void)action();
          } catch (...) {
            return outcomeOf<E>(std::current_exception());
          }
          return Outcome{};
        },
        listener);
  }
};

template <typename E>
class FailsWithCodeMatcher : public ErrorMatcherBase<E> {
 public:
  using ErrorMatcherBase<E>::ErrorMatcherBase;

  // EXPECT_THAT hands the task over as a const reference; the task is a temporary of the
  // assertion, so running (and so consuming) it here is what the test means.
  template <typename T>
  bool MatchAndExplain(const QCoro::Task<T>& task, ::testing::MatchResultListener* listener) const {
    return this->matchOnce(
        &task,
        [&task] {
          try {
            runTask(std::move(const_cast<QCoro::Task<T>&>(task)));
          } catch (...) {
            return outcomeOf<E>(std::current_exception());
          }
          return Outcome{};
        },
        listener);
  }
};

// Matches the thrown error itself with a matcher of E.
template <typename E>
class ErrorThatMatcher {
 public:
  ErrorThatMatcher(bool isTask, ::testing::Matcher<const E&> error)
      : m_isTask(isTask), m_error(std::move(error)) {}

  void DescribeTo(std::ostream* os) const {
    *os << (m_isTask ? "fails with" : "throws") << " an error that ";
    m_error.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << (m_isTask ? "does not fail with" : "does not throw") << " an error that ";
    m_error.DescribeTo(os);
  }

  template <typename S>
  bool MatchAndExplain(const S& subject, ::testing::MatchResultListener* listener) const {
    // As above: the second run of a failed match reads the first one's outcome.
    if (m_subject != &subject) {
      m_thrown = thrownBy(subject);
      m_subject = &subject;
    }
    if (!m_thrown) {
      *listener << "ended without an error";
      return false;
    }
    try {
      std::rethrow_exception(m_thrown);
    } catch (const E& error) {
      return m_error.MatchAndExplain(error, listener);
    } catch (...) {
      *listener << (m_isTask ? "failed with" : "threw")
                << " another exception: " << describeException(m_thrown);
      return false;
    }
  }

 private:
  template <typename T>
  static std::exception_ptr thrownBy(const QCoro::Task<T>& task) {
    try {
      runTask(std::move(const_cast<QCoro::Task<T>&>(task)));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  template <typename F>
  static std::exception_ptr thrownBy(const F& action) {
    static_assert(!IsTask<std::invoke_result_t<const F&>>::value,
                  "the action returns a task: match the task with FailsWithErrorThat");
    try {
      (void)action();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  bool m_isTask;
  ::testing::Matcher<const E&> m_error;
  mutable std::exception_ptr m_thrown;
  mutable const void* m_subject = nullptr;
};

}  // namespace internal

// The optional second argument matches the message.
template <typename E = Error, typename... Message>
requires(sizeof...(Message) <= 1) auto ThrowsCode(::testing::Matcher<const std::string&> code,
                                                  Message&&... message) {
  return ::testing::MakePolymorphicMatcher(internal::ThrowsCodeMatcher<E>(
      false, std::move(code), internal::messageMatcher(std::forward<Message>(message)...)));
}

template <typename E = Error, typename... Message>
requires(sizeof...(Message) <= 1) auto FailsWithCode(::testing::Matcher<const std::string&> code,
                                                     Message&&... message) {
  return ::testing::MakePolymorphicMatcher(internal::FailsWithCodeMatcher<E>(
      true, std::move(code), internal::messageMatcher(std::forward<Message>(message)...)));
}

template <typename E = Error, typename M>
auto ThrowsErrorThat(M&& error) {
  return ::testing::MakePolymorphicMatcher(internal::ErrorThatMatcher<E>(
      false, ::testing::MatcherCast<const E&>(std::forward<M>(error))));
}

template <typename E = Error, typename M>
auto FailsWithErrorThat(M&& error) {
  return ::testing::MakePolymorphicMatcher(internal::ErrorThatMatcher<E>(
      true, ::testing::MatcherCast<const E&>(std::forward<M>(error))));
}

}  // namespace trevix::test
