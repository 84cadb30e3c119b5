#pragma once

// What the guard of a conversation tool call reads and changes of its turn: whether the turn
// has stopped, whether newer steering input waits, its count of running sketch writes and its
// live activity. The active conversation turn implements it; tests use a fake.

#include <string>

namespace trevix {

class ConversationToolTurn {
 public:
  virtual ~ConversationToolTurn() = default;

  // Cancelled, released, finished or lost its lease, or already holds a proposal draft or an
  // accepted ticket.
  virtual bool hasStopped() const = 0;
  // Steering input arrived that the turn has not applied yet.
  virtual bool hasPendingSteering() const = 0;
  // The turn's count of running sketch writes (0 when none ran yet). While it is above 0 every
  // activity the turn publishes reads "working".
  virtual int runningSketchWrites() const = 0;
  virtual void setRunningSketchWrites(int count) = 0;
  // Publishes the live activity ("working", "thinking") with the turn's streamed text.
  virtual void publishActivity(std::string activity) = 0;
};

}  // namespace trevix
