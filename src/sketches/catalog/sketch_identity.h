#pragma once

// How a sketch is named and told apart: its key in the catalog and the gateway (project id "/"
// sketch id), its display name, the order of its revisions, and the context a chat message
// carries of it. Stateless.

#include "models/rivu_sketch.h"
#include "models/rivu_sketch_context.h"

#include <string>
#include <string_view>

namespace trevix {

struct SketchIdentity {
  static constexpr std::string_view kUntitled = "Untitled sketch";

  static std::string key(std::string_view projectId, std::string_view sketchId);
  static std::string key(const RivuSketch& sketch) { return key(sketch.projectId, sketch.id); }

  // The trimmed name; else the local creation time ("5 Mar 2026, 09:07"); else "Untitled sketch".
  static std::string displayName(const RivuSketch& sketch);
  // The creation time as the display name writes it, or empty when it does not read as a time.
  static std::string localTimeName(std::string_view createdAtIso8601);

  // Whether revision `a` is at or after `b`. Revisions are `updatedAtIso8601` texts: compared by
  // their instants where both read as times (text order alone misplaces times written with three
  // and with six fraction digits), else as text.
  static bool revisionAtLeast(std::string_view a, std::string_view b);
  static bool revisionAfter(std::string_view a, std::string_view b);

  // The sketch as a chat message refers to it. Throws Error "invalid_argument" for ids that a
  // logical source reference cannot name.
  static RivuSketchContext contextFor(const RivuSketch& sketch);
};

}  // namespace trevix
