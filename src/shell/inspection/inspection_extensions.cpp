/*
 * Keeps named extensions and forwards calls to them; an unknown name throws instead of producing
 * an error reply.
 */
#include "shell/inspection/inspection_extensions.h"

#include "base/error.h"

namespace trevix {

void InspectionExtensions::registerExtension(std::string name, Extension extension) {
  // Checked explicitly because emplace() would silently keep the existing entry.
  if (m_extensions.contains(name)) {
    throw Error("invalid-argument", "The extension " + name + " is already registered.");
  }
  m_extensions.emplace(std::move(name), std::move(extension));
}

QCoro::Task<Value> InspectionExtensions::call(std::string method,
                                              InspectionParameters parameters) const {
  const auto found = m_extensions.find(method);
  if (found == m_extensions.end()) {
    throw Error("not-found", "No extension is registered as " + method + ".");
  }
  // Copied into the coroutine, so the callable outlives the wait independently of the table.
  const Extension extension = found->second;
  co_return co_await extension(std::move(method), std::move(parameters));
}

}  // namespace trevix
