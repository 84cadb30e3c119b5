/*
 * Writes the intent out as a map, with the identity nested as its own map beside plain fields.
 */
#include "preview/resident/preview_user_intent.h"

#include "base/field_writer.h"

namespace trevix {

Value PreviewUserIntent::toMap() const {
  return FieldWriter(4)
      .value("identity", identity.toMap())
      .flag("desiredVisible", desiredOpen)
      .flag("desiredOpen", desiredOpen)
      .integer("revision", revision)
      .take();
}

}  // namespace trevix
