#pragma once

// What the foundation gateway's failure boundary made of an error raised inside an operation:
// code "unknown", the generic message and the operation's label, with that error kept as its
// cause. A test checks the cause with the error matchers:
//
//   EXPECT_THAT(causeOfTranslated(foundation->searchTickets(request), "search-tickets"),
//               ThrowsCode("invalid_argument", "Search requires ..."));

#include "gateway/core/rivu_foundation_exception.h"
#include "support/failure_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace trevix::test {

// Runs the task, checks the translated failure it ends with, and returns an action that throws
// the failure's cause (or a logic_error when there is none, so that the matcher says so).
template <typename T>
std::function<void()> causeOfTranslated(QCoro::Task<T> task, std::string_view operation) {
  const std::optional<RivuFoundationException> failure =
      thrownAs<RivuFoundationException>([&task] { (void)runTask(std::move(task)); });
  std::exception_ptr cause;
  if (failure) {
    EXPECT_EQ(failure->code(), "unknown");
    EXPECT_EQ(failure->message(), "The foundation operation failed unexpectedly.");
    EXPECT_EQ(failure->operation(), operation);
    cause = failure->cause();
  }
  return [cause] {
    if (!cause) throw std::logic_error("the failure carries no cause");
    std::rethrow_exception(cause);
  };
}

}  // namespace trevix::test
