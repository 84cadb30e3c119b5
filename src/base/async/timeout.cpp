/*
 * Builds the error a timed-out waiter gets.
 */
#include "base/async/timeout.h"

#include <string>

namespace trevix {

// Rounds up to whole milliseconds, so a positive limit below one reads 1 ms, not 0.
TimedOut::TimedOut(Duration after)
    : Error("timed_out",
            "The operation did not finish within " +
                std::to_string(std::chrono::ceil<std::chrono::milliseconds>(after).count()) +
                " ms."),
      m_after(after) {}

TimedOut::TimedOut(Duration after, std::string message)
    : Error("timed_out", std::move(message)), m_after(after) {}

}  // namespace trevix
