/*
 * Builds a preview's identity from four texts and derives its keys from them. Reading a map and
 * the user shortcut both end in the same constructor, where each field is normalised and an empty
 * one throws. The keys are computed on demand from the normalised fields, so they cannot drift
 * from them.
 */
#include "shell/preview_entry/preview_instance_identity.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "base/value.h"

#include <utility>

namespace trevix {

namespace {

// Tests the normalised text but reports the raw one: for a project of three spaces the error's
// value is those three spaces.
std::string requiredField(std::string normalised, std::string_view value, const char* name,
                          const char* message) {
  if (normalised.empty()) throw PreviewRecordArgumentError(name, message, std::string(value));
  return normalised;
}

// Compact, with "/" and text beyond ASCII as they are; invalid UTF-8 cannot reach a key (every
// field comes from a decoded map or a Qt text) but would be replaced rather than thrown.
std::string compactJson(const Value& list) {
  return list.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

PreviewRecordArgumentError::PreviewRecordArgumentError(std::string name, std::string message,
                                                       std::string value)
    : Error("invalid_argument", std::move(message)),
      m_name(std::move(name)),
      m_value(std::move(value)) {}

PreviewRecordFormatError::PreviewRecordFormatError(std::string message)
    : Error("format_error", std::move(message)) {}

std::string PreviewIdentityNormalizer::project(std::string_view value) {
  return requiredField(text::toLower(text::trim(value)), value, "project", "Project is required.");
}

std::string PreviewIdentityNormalizer::ticket(std::string_view value) {
  // The ticket goes to upper case, unlike project and owner: " t-7 " becomes "T-7".
  return requiredField(text::toUpper(text::trim(value)), value, "ticket", "Ticket is required.");
}

std::string PreviewIdentityNormalizer::owner(std::string_view value) {
  return requiredField(text::toLower(text::trim(value)), value, "owner", "Owner is required.");
}

std::string PreviewIdentityNormalizer::session(std::string_view value) {
  // Case is kept, so "Main" and "main" name two different previews.
  return requiredField(text::trim(value), value, "session", "Session is required.");
}

// Members are initialised in the order of their declaration, not of this list. Reordering the
// declarations would change which error is thrown when several fields are empty.
PreviewInstanceIdentity::PreviewInstanceIdentity(std::string_view project, std::string_view ticket,
                                                 std::string_view owner, std::string_view session)
    : m_project(PreviewIdentityNormalizer::project(project)),
      m_ticket(PreviewIdentityNormalizer::ticket(ticket)),
      m_owner(PreviewIdentityNormalizer::owner(owner)),
      m_session(PreviewIdentityNormalizer::session(session)) {}

PreviewInstanceIdentity PreviewInstanceIdentity::user(std::string_view project,
                                                      std::string_view ticket) {
  return PreviewInstanceIdentity(project, ticket, kUserOwner, kUserSession);
}

std::string PreviewInstanceIdentity::key() const {
  // An array of quoted texts keeps field boundaries clear even when a field contains a comma or a
  // quote. Project "Alpha" and ticket "t-7" of the user give ["alpha","T-7","user","user"].
  return compactJson(Value::array({m_project, m_ticket, m_owner, m_session}));
}

std::string PreviewInstanceIdentity::userTicketKey() const {
  return compactJson(Value::array({m_project, m_ticket}));
}

bool PreviewInstanceIdentity::isUser() const {
  // The session plays no part. The owner is already in lower case, so "User" counts too.
  return m_owner == kUserOwner;
}

bool PreviewInstanceIdentity::isDesktopUser() const {
  // The session must match exactly, since its case is never folded: "User-Desktop" does not count.
  return isUser() && m_session == kDesktopUserSession;
}

Value PreviewInstanceIdentity::toMap() const {
  return FieldWriter(6)
      .text("project", m_project)
      .text("ticket", m_ticket)
      .text("owner", m_owner)
      .text("session", m_session)
      .text("key", key())
      .text("userTicketKey", userTicketKey())
      .take();
}

PreviewInstanceIdentity PreviewInstanceIdentity::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("identity"));
  // Only the four source fields are read. The two keys that toMap writes are ignored and derived
  // afresh, so a stale key in the map has no effect.
  return PreviewInstanceIdentity(r.text("project"), r.text("ticket"), r.text("owner"),
                                 r.text("session"));
}

std::string PreviewPresentationValues::normalize(const std::optional<std::string>& value) {
  // Only an absent value gets the default; a present but blank one is refused below.
  if (!value) return kPhone;
  const std::string normalised = text::toLower(text::trim(*value));
  if (normalised != kPhone && normalised != kDesktop) {
    throw PreviewRecordArgumentError("presentation", kInvalid, *value);
  }
  return normalised;
}

}  // namespace trevix
