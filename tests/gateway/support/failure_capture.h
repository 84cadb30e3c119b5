#pragma once

// What a test's action threw, taken as the exception type the test expects.

#include "gateway/core/rivu_foundation_exception.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace trevix::test {

// The exception an expression throws, as E; fails the test when it throws something else.
template <typename E, typename F>
std::optional<E> thrownAs(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "threw another type";
    return std::nullopt;
  }
  ADD_FAILURE() << "threw nothing";
  return std::nullopt;
}

template <typename E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

// The RivuFoundationException an action throws; throws when it throws none.
inline RivuFoundationException foundationFailure(const std::function<void()>& action) {
  if (auto error = thrownAs<RivuFoundationException>(action)) return *error;
  throw std::logic_error("no RivuFoundationException");
}

}  // namespace trevix::test
