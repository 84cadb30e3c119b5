/*
 * Turns the declaration of a preview surface into a map and back, and does the same for the
 * surface that the server returns. The writer leaves out absent optionals, and the reader restores
 * defaults where the request has one: a null configuration becomes an empty map, a missing key
 * list an empty list. Trimming happens on reading only, so toMap sends the texts as the caller set
 * them.
 */
#include "backend/contract/preview_surface_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

Value UpsertPreviewSurface::Request::toMap() const {
  FieldWriter writer(13);
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .textIfPresent("surfaceId", surfaceId)
      .text("name", name)
      .text("adapterKey", adapterKey)
      .text("rootPath", rootPath)
      .textIfPresent("entrypoint", entrypoint)
      .textIfPresent("presentation", presentation)
      .integerIfPresent("preferredViewportWidth", preferredViewportWidth)
      .integerIfPresent("preferredViewportHeight", preferredViewportHeight);
  return writer.value("configuration", configuration)
      .textList("environmentVariableKeys", environmentVariableKeys)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

UpsertPreviewSurface::Request UpsertPreviewSurface::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  std::optional<std::string> surfaceId;
  // The presence test comes first because a request may lack the id; only an id that is there is
  // held to the identifier rule.
  if (optionalTrimmedText(r, "surfaceId")) surfaceId = identifierField(r, "surfaceId");
  Value configuration = r.value("configuration");
  // Null becomes {} so that the request holds a map, while a list or a plain text goes to r.fail,
  // before organizationId is read.
  if (configuration.is_null()) configuration = Value::object();
  if (!configuration.is_object()) r.fail("map", "configuration");
  return Request{
      .organizationId = identifierField(r, "organizationId"),
      .projectId = identifierField(r, "projectId"),
      .surfaceId = std::move(surfaceId),
      .name = trimmedText(r, "name"),
      .adapterKey = trimmedText(r, "adapterKey"),
      .rootPath = trimmedText(r, "rootPath"),
      .entrypoint = optionalTrimmedText(r, "entrypoint"),
      .presentation = optionalTrimmedText(r, "presentation"),
      .preferredViewportWidth = r.optionalInteger("preferredViewportWidth"),
      .preferredViewportHeight = r.optionalInteger("preferredViewportHeight"),
      .configuration = std::move(configuration),
      .environmentVariableKeys = r.optionalTextList("environmentVariableKeys").value_or(
          std::vector<std::string>{}),
      .idempotencyKey = identifierField(r, "idempotencyKey")};
}

Value UpsertPreviewSurface::Answer::toMap() const {
  FieldWriter writer(2);
  writer.value("surface", surface);
  // A false flag is left out, so the map then holds "surface" alone.
  if (idempotent) writer.flag("idempotent", true);
  return writer.take();
}

UpsertPreviewSurface::Answer UpsertPreviewSurface::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.surface = r.value("surface"), .idempotent = r.trueTest("idempotent")};
}

}  // namespace trevix::contract
