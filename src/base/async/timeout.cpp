#include "base/async/timeout.h"

#include <string>

namespace trevix {

TimedOut::TimedOut(Duration after)
    : Error("timed_out",
            "The operation did not finish within " +
                std::to_string(std::chrono::ceil<std::chrono::milliseconds>(after).count()) +
                " ms.") {}

}  // namespace trevix
