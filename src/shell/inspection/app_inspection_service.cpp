/*
 * Looks up an inspection call's command in a table, runs its handler and falls back to the
 * describe handler when that gives no reply. Exceptions on the way are caught and turned into a
 * reply by failureReply().
 */
#include "shell/inspection/app_inspection_service.h"

#include "base/error.h"
#include "base/text.h"

namespace trevix {

namespace {

constexpr const char* kDescribeCommand = "describe";

}  // namespace

AppInspectionService::AppInspectionService(
    std::vector<std::pair<std::string, InspectionCommand>> commands, InspectionDescribe describe)
    : m_describe(std::move(describe)) {
  for (auto& [name, handler] : commands) m_commands.insert_or_assign(name, std::move(handler));
}

Value AppInspectionService::failureReply(const std::exception_ptr& error) {
  std::string text = "unknown error";
  // Rethrowing gives access to the message; anything not derived from std::exception keeps the
  // default text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return Value{{"error", text}, {"stackTrace", describeException(error)}};
}

QCoro::Task<Value> AppInspectionService::handle(InspectionParameters parameters) const {
  std::exception_ptr failure;
  try {
    const auto given = parameters.find("command");
    // " describe " becomes "describe", while a parameter that is present but blank does not count
    // as absent.
    const std::string command =
        given == parameters.end() ? kDescribeCommand : std::string(text::trim(given->second));
    const auto entry = m_commands.find(command);
    // "describe" needs no table entry, but a registered one is tried first.
    if (entry == m_commands.end() && command != kDescribeCommand) {
      throw Error("invalid-state", "Unknown workspace settings command: " + command);
    }
    if (entry != m_commands.end()) {
      // The copy keeps the handler and its captures alive throughout the wait.
      const InspectionCommand handler = entry->second;
      // Passes a copy, since the describe fallback still needs the parameters.
      std::optional<Value> reply = co_await handler(parameters);
      if (reply) co_return std::move(*reply);
    }
    const InspectionDescribe describe = m_describe;
    co_return co_await describe(std::move(parameters));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failureReply(failure);
}

}  // namespace trevix
