/*
 * Turns a window description into the channel's map and back. Both directions use the same keys,
 * and an optional field without a value is left out on writing and comes back empty on reading, so
 * a record survives the round trip. A key added to one direction has to be added to the other.
 */
#include "preview/resident/preview_instance_description.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

namespace {

// Any number, as a real; absent for a missing or null value, a failure for another kind.
std::optional<double> descriptionReal(const FieldReader& r, const char* key) {
  // The integer 640 comes back as 640.0, while the text "640" throws with the path of the key.
  const Value& value = r.value(key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) throw RecordDecodeError("number", r.path().child(key));
  return value.get<double>();
}

// Reals have no chained form in toMap(), so it breaks its chain around these calls to keep the
// keys in order.
void writeReal(FieldWriter& writer, const char* key, const std::optional<double>& value) {
  if (value) writer.value(key, *value);
}

}  // namespace

Value PreviewInstanceDescription::toMap() const {
  FieldWriter writer(24);
  writer.value("identity", identity.toMap())
      .integer("revision", revision)
      .flag("configured", configured)
      .flag("ready", ready)
      .flag("visible", visible)
      .integer("sourceVersion", sourceVersion)
      .integer("sourceGeneration", sourceGeneration)
      .textIfPresent("engineId", engineId)
      .integerIfPresent("windowNumber", windowNumber)
      .textIfPresent("boundaryKey", boundaryKey)
      .textIfPresent("isolateId", isolateId)
      .integerIfPresent("appPid", appPid)
      .textIfPresent("state", state);
  writeReal(writer, "windowWidth", windowWidth);
  writeReal(writer, "windowHeight", windowHeight);
  writer.flagIfPresent("transparent", transparent)
      .flagIfPresent("borderless", borderless)
      .flagIfPresent("movable", movable)
      .textIfPresent("presentation", presentation);
  writeReal(writer, "createToConfigureMilliseconds", createToConfigureMilliseconds);
  writeReal(writer, "configureToReadyMilliseconds", configureToReadyMilliseconds);
  writeReal(writer, "readyToShowMilliseconds", readyToShowMilliseconds);
  // take() hands over the finished map, so it has to stay the last call on the writer.
  return writer.textIfPresent("failure", failure).take();
}

PreviewInstanceDescription PreviewInstanceDescription::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("description"));
  // Checked before the other fields, so a map without an identity object fails with this message
  // and not with a complaint about another key.
  const Value& identity = r.value("identity");
  if (!identity.is_object()) throw PreviewRecordFormatError(kIdentityMissing);
  // The fields are read from top to bottom, so when several have the wrong kind the first one
  // listed here is the one reported.
  return PreviewInstanceDescription{
      .identity = PreviewInstanceIdentity::fromMap(identity),
      .revision = r.integer("revision"),
      .configured = r.flag("configured"),
      .ready = r.flag("ready"),
      .visible = r.flag("visible"),
      .sourceVersion = r.integer("sourceVersion"),
      .sourceGeneration = r.integer("sourceGeneration"),
      .engineId = r.optionalText("engineId"),
      .windowNumber = r.optionalInteger("windowNumber"),
      .boundaryKey = r.optionalText("boundaryKey"),
      .isolateId = r.optionalText("isolateId"),
      .appPid = r.optionalInteger("appPid"),
      .state = r.optionalText("state"),
      .windowWidth = descriptionReal(r, "windowWidth"),
      .windowHeight = descriptionReal(r, "windowHeight"),
      .transparent = r.optionalFlag("transparent"),
      .borderless = r.optionalFlag("borderless"),
      .movable = r.optionalFlag("movable"),
      .presentation = r.optionalText("presentation"),
      .createToConfigureMilliseconds = descriptionReal(r, "createToConfigureMilliseconds"),
      .configureToReadyMilliseconds = descriptionReal(r, "configureToReadyMilliseconds"),
      .readyToShowMilliseconds = descriptionReal(r, "readyToShowMilliseconds"),
      .failure = r.optionalText("failure"),
  };
}

}  // namespace trevix
