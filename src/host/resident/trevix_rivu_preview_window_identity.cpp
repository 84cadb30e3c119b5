/*
 * Reads a preview's identity from a command's arguments and derives its keys. parse() picks the
 * map that holds the fields, takes each as text, normalises them and rejects blank ones; the key
 * methods then build the library's identity anew from the stored fields on each call.
 */
#include "resident/trevix_rivu_preview_window_identity.h"

#include "resident/resident_preview_error.h"

#include "base/text.h"
#include "base/value.h"
#include "shell/preview_entry/preview_instance_identity.h"

namespace trevix {

namespace {

constexpr const char* kIdentityIncomplete =
    "Preview identity requires project, ticket, owner, and session.";
constexpr const char* kIdentityBlank =
    "Preview identity fields must be non-empty after normalization.";

// A missing field and one that is not a string end in the same error.
std::string identityText(const Value& source, const char* name) {
  const auto found = source.find(name);
  if (found == source.end() || !found->is_string()) throw ResidentPreviewError(kIdentityIncomplete);
  return found->get<std::string>();
}

PreviewInstanceIdentity libraryIdentity(const TrevixRivuPreviewWindowIdentity& identity) {
  return PreviewInstanceIdentity(identity.project, identity.ticket, identity.owner,
                                 identity.session);
}

}  // namespace

TrevixRivuPreviewWindowIdentity TrevixRivuPreviewWindowIdentity::parse(const Value& arguments) {
  const Value* source = &arguments;
  if (arguments.is_object() && !arguments.empty()) {
    const auto nested = arguments.find("identity");
    // An `identity` entry that is not an object is passed over, and the fields are then looked for
    // in the arguments themselves.
    if (nested != arguments.end() && nested->is_object()) source = &*nested;
  }
  if (!source->is_object()) throw ResidentPreviewError(kIdentityIncomplete);
  const std::string project = identityText(*source, "project");
  const std::string ticket = identityText(*source, "ticket");
  const std::string owner = identityText(*source, "owner");
  const std::string session = identityText(*source, "session");
  // Spellings that differ only in outer spaces or case give the same keys: project " Demo "
  // becomes "demo" and ticket "ab-1" becomes "AB-1". The session keeps its case.
  TrevixRivuPreviewWindowIdentity identity{.project = text::toLower(text::trim(project)),
                                           .ticket = text::toUpper(text::trim(ticket)),
                                           .owner = text::toLower(text::trim(owner)),
                                           .session = text::trim(session)};
  // Checked after trimming, since a field of spaces alone passes identityText() and only then
  // becomes empty.
  if (identity.project.empty() || identity.ticket.empty() || identity.owner.empty() ||
      identity.session.empty()) {
    throw ResidentPreviewError(kIdentityBlank);
  }
  return identity;
}

std::string TrevixRivuPreviewWindowIdentity::instanceKey() const {
  return libraryIdentity(*this).key();
}

std::string TrevixRivuPreviewWindowIdentity::userTicketKey() const {
  return libraryIdentity(*this).userTicketKey();
}

Value TrevixRivuPreviewWindowIdentity::identityMap() const {
  return libraryIdentity(*this).toMap();
}

}  // namespace trevix
