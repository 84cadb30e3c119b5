#pragma once

#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace trevix::test {

// Runs `action` and returns the code of the trevix::Error it throws ("" when it throws none).
template <typename F>
std::string errorCode(F&& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const Error& error) {
    if (message) *message = error.message();
    return error.code();
  } catch (const std::exception& error) {
    if (message) *message = error.what();
    return "<non-trevix exception>";
  }
  return "";
}

}  // namespace trevix::test
