/*
 * Turns a preview's configuration into a map and back. Reading and copying both end in the one
 * constructor, which normalises the presentation, so an unknown one cannot get in by either way.
 * Writing leaves out an absent cache and reading takes a missing one as none, so its absence
 * survives the round trip.
 */
#include "shell/preview_entry/preview_instance_configuration.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

#include <utility>

namespace trevix {

Value PreviewMessage::toMap() const {
  return FieldWriter(2).text("author", author).text("body", body).take();
}

PreviewMessage PreviewMessage::fromMap(const Value& map) {
  return fromMap(map, ValuePath("message"));
}

PreviewMessage PreviewMessage::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return PreviewMessage{.author = r.text("author", "system"), .body = r.text("body")};
}

PreviewInstanceConfiguration::PreviewInstanceConfiguration(PreviewInstanceIdentity identity,
                                                           Fields fields)
    : m_identity(std::move(identity)), m_fields(std::move(fields)) {
  // Throws for an unknown word, so construction fails as a whole. An absent value becomes "phone"
  // and " Desktop " becomes "desktop".
  m_fields.presentation = PreviewPresentationValues::normalize(m_fields.presentation);
}

std::string PreviewInstanceConfiguration::presentation() const {
  // The field is optional by type although the constructor has filled it. Normalising again
  // unwraps it and leaves a normalised word unchanged.
  return PreviewPresentationValues::normalize(m_fields.presentation);
}

bool PreviewInstanceConfiguration::isDesktop() const {
  return presentation() == PreviewPresentationValues::kDesktop;
}

Value PreviewInstanceConfiguration::toMap() const {
  // Ten fields at most: eight in the chain below, then the cache when there is one, then the
  // messages.
  FieldWriter writer(10);
  writer.value("identity", m_identity.toMap())
      .text("projectName", m_fields.projectName)
      .text("ticketTitle", m_fields.ticketTitle)
      .text("stateLabel", m_fields.stateLabel)
      .text("sourceRevision", m_fields.sourceRevision)
      .integer("sourceVersion", m_fields.sourceVersion)
      .integer("sourceGeneration", m_fields.sourceGeneration)
      .text("presentation", presentation());
  if (m_fields.workspaceCache) writer.value("workspaceCache", *m_fields.workspaceCache);
  return writer.recordList("messages", m_fields.messages).take();
}

PreviewInstanceConfiguration PreviewInstanceConfiguration::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("configuration"));
  const Value& identity = r.value("identity");
  // Tested before the identity is read, so that a missing or non-map identity fails with its own
  // error type and sentence.
  if (!identity.is_object()) throw PreviewRecordFormatError(kIdentityUnavailable);
  const Value& cache = r.value("workspaceCache");
  // Every member is set from the map, so the defaults in Fields do not apply: a missing
  // sourceVersion reads as 0, not 4.
  return PreviewInstanceConfiguration(
      PreviewInstanceIdentity::fromMap(identity),
      Fields{.projectName = r.text("projectName"),
             .ticketTitle = r.text("ticketTitle"),
             .stateLabel = r.text("stateLabel"),
             .sourceRevision = r.text("sourceRevision"),
             .sourceVersion = r.integer("sourceVersion"),
             .sourceGeneration = r.integer("sourceGeneration"),
             .presentation = r.optionalText("presentation"),
             .workspaceCache = cache.is_object() ? std::optional<Value>(cache) : std::nullopt,
             .messages = r.value("messages").is_array() ? r.recordList<PreviewMessage>("messages")
                                                        : std::vector<PreviewMessage>{}});
}

PreviewInstanceConfiguration PreviewInstanceConfiguration::copyWith(
    std::optional<std::string> sourceRevision, std::optional<std::string> stateLabel) const {
  // Copies everything, the cache and messages included. An absent argument keeps the old text,
  // while a given empty string replaces it.
  Fields fields = m_fields;
  if (sourceRevision) fields.sourceRevision = std::move(*sourceRevision);
  if (stateLabel) fields.stateLabel = std::move(*stateLabel);
  return PreviewInstanceConfiguration(m_identity, std::move(fields));
}

}  // namespace trevix
