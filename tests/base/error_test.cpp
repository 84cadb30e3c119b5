/*
 * Checks that an Error keeps its code, message and cause, and that describeException walks the
 * causes from the outermost exception inward, joining the parts with ": ".
 */
#include "base/error.h"

#include "base/value.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace trevix {
namespace {

TEST(ErrorTest, CarriesCodeMessageAndCause) {
  const auto cause = std::make_exception_ptr(std::runtime_error("disk full"));
  const Error error("write_failed", "The file could not be written.", cause);
  EXPECT_EQ(error.code(), "write_failed");
  EXPECT_STREQ(error.what(), "The file could not be written.");
  EXPECT_EQ(error.cause(), cause);
}

TEST(ErrorTest, DescribesTheWholeCauseChain) {
  const auto inner = std::make_exception_ptr(std::runtime_error("disk full"));
  const auto middle = std::make_exception_ptr(Error("io", "Write failed.", inner));
  // The empty code is left out along with its separator, so the text starts at the message; the
  // middle Error does show its "io".
  const auto outer = std::make_exception_ptr(Error("", "Could not save.", middle));
  EXPECT_EQ(describeException(outer), "Could not save.: io: Write failed.: disk full");
  // An int has no what() to ask, so a fixed phrase stands in for it.
  EXPECT_EQ(describeException(std::make_exception_ptr(42)), "unknown error");
  // A refusal keeps the backend's answer as its cause: the log shows what was answered.
  const auto deferred = std::make_exception_ptr(
      Error("conversation-work-deferred", "Busy.",
            std::make_exception_ptr(Value{{"deferred", true}, {"reason", "Busy."}})));
  EXPECT_EQ(describeException(deferred),
            "conversation-work-deferred: Busy.: {\"deferred\":true,\"reason\":\"Busy.\"}");
  // No exception gives empty text, not the phrase for an unknown one.
  EXPECT_EQ(describeException(nullptr), "");
}

}  // namespace
}  // namespace trevix
