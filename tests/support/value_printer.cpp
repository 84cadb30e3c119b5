/*
 * Prints a JSON value by streaming the text toJson returns.
 */
#include "support/value_printer.h"

#include "base/value.h"

#include <ostream>

namespace nlohmann {

void PrintTo(const ordered_json& value, std::ostream* os) {
  *os << trevix::toJson(value);
}

}  // namespace nlohmann
