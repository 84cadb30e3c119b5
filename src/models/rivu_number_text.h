#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The tolerant number grammar of the usage and sketch records, which receive numbers written as
// text by older hosts. Deliberately narrower than strtod/stod: no "inf", no hexadecimal reals,
// no locale, nothing after the number but blanks.
namespace trevix::numbertext {

// Surrounding white space, an optional sign, then decimal digits or "0x"/"0X" and hexadecimal
// digits. A value outside the 64-bit range saturates or does not parse, as the caller asks.
enum class Overflow { Saturate, Reject };
std::optional<std::int64_t> parseInteger(std::string_view text, Overflow overflow);

// Surrounding white space, an optional sign, then digits with an optional fraction (".5" and "5."
// included) and an optional exponent, or exactly "NaN" or "Infinity". Non-finite results are
// returned as such; every caller decides what they become.
std::optional<double> parseReal(std::string_view text);

}  // namespace trevix::numbertext
