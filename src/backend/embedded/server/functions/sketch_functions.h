#pragma once

// The sketch family: "deleteProjectSketch". A member of the project deletes one of its sketches;
// the deletion leaves a marker beside the sketches so that a save still on its way is refused
// instead of bringing the sketch back.

#include "backend/embedded/server/function_module.h"

#include <string>
#include <string_view>

namespace trevix {

std::string sketchPath(std::string_view organizationId, std::string_view projectId,
                       std::string_view sketchId);
std::string sketchDeletionPath(std::string_view organizationId, std::string_view projectId,
                               std::string_view sketchId);

FunctionModule sketchFunctions();

}  // namespace trevix
