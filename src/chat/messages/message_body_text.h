#pragma once

#include "models/rivu_message.h"

#include <string>

namespace trevix {

class StringResolver;

// The text a message bubble shows: the body, or for action outcomes and ticket lifecycle notices
// the readable failure in its place or after the notice's first line.
struct MessageBodyText {
  static std::string resolve(const RivuMessage& message, const StringResolver& resolver);
};

}  // namespace trevix
