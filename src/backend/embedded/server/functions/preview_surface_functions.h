#pragma once

// "upsertPreviewSurface": a member writes one previewable app of a project (as the project's
// committed preview manifest declares it) into organizations/{o}/projects/{p}/previewSurfaces.
// The backend chooses the id when none is given, keeps the creation time, raises the revision
// only when the declaration changed, and answers the stored surface. Idempotent by key: a retry
// gets the first answer again.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule previewSurfaceFunctions();

}  // namespace trevix
