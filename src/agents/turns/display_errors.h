#pragma once

// The failures whose text an agent reads as it is: a state failure reads "Bad state: <message>",
// a malformed argument "FormatException: <message>", punctuation included. displayText gives any
// failure's text in that form, keeping the gateways' own text forms.

#include "base/error.h"

#include <exception>
#include <string>

namespace trevix {

// A call that the current state does not allow. Code "bad_state".
class DisplayStateError : public Error {
 public:
  explicit DisplayStateError(std::string message);
};

// Arguments that do not have the expected form. Code "format".
class DisplayFormatError : public Error {
 public:
  explicit DisplayFormatError(std::string message, std::exception_ptr cause = nullptr);
};

// "Bad state: …" and "FormatException: …" for the two above; the gateways' and the host layer's
// exceptions read as their toString(); any other Error its message, any other exception its
// what(); "Unknown error" for the rest.
std::string displayText(const std::exception_ptr& error);

}  // namespace trevix
