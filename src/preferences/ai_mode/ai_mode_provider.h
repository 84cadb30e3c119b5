#pragma once

// The state of the composer's AI mode sheet: the selected stop, fast mode and the chosen backend.
// It writes nothing itself: each choice goes to the opener's callbacks (for the chat composer,
// the conversation's settings).

#include "base/async/listenable.h"

#include <optional>
#include <string>

namespace trevix {

class AiModeProvider : public Listenable {
 public:
  virtual int presetIndex() const = 0;
  virtual bool fast() const = 0;
  virtual std::optional<std::string> backend() const = 0;
  // Shows the stop (0 to 4) and applies nothing.
  virtual void selectPreset(int index) = 0;
  // Shows the stop and applies its model and reasoning.
  virtual void applyPreset(int index) = 0;
  virtual void selectBackend(std::string backend) = 0;
  virtual void toggleFast() = 0;
};

}  // namespace trevix
