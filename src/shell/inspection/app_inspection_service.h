#pragma once

// The dispatcher of the workspace settings inspection hook for one signed-in account: a table of
// commands (a later entry of the same name replaces an earlier one) and the describe handler that
// answers whenever no command did. handle() never fails: every failure becomes a JSON reply.
//
// Lifetime: made by the account's inspection container and held by std::shared_ptr by it and by
// the engine's InspectionHook while current; a call in flight holds it. The handlers must stay
// callable while it lives. Runs on the engine's event loop.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

// A call's parameters, texts by name ("command", ...).
using InspectionParameters = std::map<std::string, std::string>;
// Answers a JSON value, or nothing (the describe reply then answers).
using InspectionCommand =
    std::function<QCoro::Task<std::optional<Value>>(InspectionParameters parameters)>;
using InspectionDescribe = std::function<QCoro::Task<Value>(InspectionParameters parameters)>;

class AppInspectionService {
 public:
  AppInspectionService(std::vector<std::pair<std::string, InspectionCommand>> commands,
                       InspectionDescribe describe);

  // The parameter "command" trimmed ("describe" when absent) picks the handler; an unknown one
  // is an error reply. A failure reply is {"error": text, "stackTrace": context}, the context
  // being the error's own code and causes, never addresses or the environment.
  QCoro::Task<Value> handle(InspectionParameters parameters) const;

  // The reply of a failure, as handle() gives it.
  static Value failureReply(const std::exception_ptr& error);

 private:
  std::map<std::string, InspectionCommand> m_commands;
  InspectionDescribe m_describe;
};

}  // namespace trevix
