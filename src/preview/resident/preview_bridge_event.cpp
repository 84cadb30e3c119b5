/*
 * Decodes one native preview event in a single pass, settling where its identity comes from before
 * the record is built.
 */
#include "preview/resident/preview_bridge_event.h"

#include "base/field_reader.h"

namespace trevix {

PreviewBridgeEvent PreviewBridgeEvent::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("event"));
  std::optional<PreviewInstanceDescription> description;
  if (const Value& found = r.value("description"); found.is_object()) {
    description = PreviewInstanceDescription::fromMap(found);
  }
  const Value& identity = r.value("identity");
  if (!identity.is_object() && !description) throw PreviewRecordFormatError(kIdentityMissing);
  // Read for its kind only: the service goes by the description's revision.
  (void)r.optionalInteger("revision");
  // Braced initializers run in the order written, so the identity is copied out of the description
  // before the next member moves that description away. Swapping the two would read a moved-from
  // value.
  return PreviewBridgeEvent{
      .event = r.text("event"),
      .identity =
          identity.is_object() ? PreviewInstanceIdentity::fromMap(identity) : description->identity,
      .description = std::move(description),
      .failure = r.optionalText("failure"),
  };
}

}  // namespace trevix
