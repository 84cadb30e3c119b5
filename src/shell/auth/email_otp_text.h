#pragma once

#include "quilm/text/string_value.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace trevix {

// What went wrong on the sign-in page: the address failed the local check, the code is not six
// digits, a call failed (its error says why), or the backend takes no more tries of this code
// (wrong codes used its attempts up): only a new code helps then, however long the user waits.
enum class EmailOtpFailure { invalidEmail, invalidCode, requestFailed, codeUsedUp };

// The sign-in page's texts. The message of a failed call's exception is never shown.
class EmailOtpText {
 public:
  // Absent without a failure.
  static std::optional<StringValue> error(std::optional<EmailOtpFailure> failure,
                                          const std::exception_ptr& error);
  static StringValue messageFor(const std::exception_ptr& error);
  static StringValue emulatorCode(std::string code);
  static StringValue resendCountdown(std::int64_t seconds);
};

}  // namespace trevix
