/*
 * Writes the selected project's id and completion time as JSON text, so that the signature differs
 * whenever either value does.
 */
#include "preview/launch/preview_activity.h"

#include "base/value.h"

namespace trevix {

std::string PreviewActivity::signature(const std::optional<RivuProject>& project) {
  Value signature = Value::object();
  signature["projectId"] = project ? Value(project->id) : Value(nullptr);
  signature["completedAtIso8601"] = project ? Value(project->completedAtIso8601) : Value(nullptr);
  return toJson(signature);
}

}  // namespace trevix
