/*
 * Passes code and message to the Error base, keeps the operation beside them and joins all three
 * when the text is asked for.
 */
#include "preview/resident/preview_bridge_exception.h"

#include <utility>

namespace trevix {

PreviewBridgeException::PreviewBridgeException(std::string operation, std::string code,
                                               std::string message)
    : Error(std::move(code), std::move(message)), m_operation(std::move(operation)) {}

std::string PreviewBridgeException::text() const {
  return m_operation + " (" + code() + "): " + message();
}

}  // namespace trevix
