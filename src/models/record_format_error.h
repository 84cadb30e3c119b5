#pragma once

#include "base/error.h"

#include <string>

namespace trevix {

// A record whose values have the right kinds but whose identity is missing. Code
// "invalid_record", like a decode error; the message is the record's own sentence.
class RecordFormatError : public Error {
 public:
  explicit RecordFormatError(std::string message) : Error("invalid_record", std::move(message)) {}
};

}  // namespace trevix
