#pragma once

// What names one resident preview: its project, ticket, owner and session, normalised when it is
// made, and the texts both sides of the preview window channel derive from it. The native side
// builds its keys with these same functions, so a key always matches its own identity.

#include "base/error.h"
#include "base/value_fwd.h"

#include <optional>
#include <string>

namespace trevix {

// A field that breaks its rule: its name, the sentence, and the value as it was given.
class PreviewRecordArgumentError : public Error {
 public:
  PreviewRecordArgumentError(std::string name, std::string message, std::string value = {});

  const std::string& name() const { return m_name; }
  const std::string& value() const { return m_value; }

 private:
  std::string m_name;
  std::string m_value;
};

// A map that cannot be read as the record it should be.
class PreviewRecordFormatError : public Error {
 public:
  explicit PreviewRecordFormatError(std::string message);
};

// The fields' rules: project and owner trimmed and lower-cased, ticket trimmed and upper-cased,
// session trimmed only. Each fails with its field's sentence when nothing is left.
struct PreviewIdentityNormalizer {
  static std::string project(std::string_view value);
  static std::string ticket(std::string_view value);
  static std::string owner(std::string_view value);
  static std::string session(std::string_view value);
};

class PreviewInstanceIdentity {
 public:
  static constexpr const char* kUserOwner = "user";
  static constexpr const char* kUserSession = "user";
  static constexpr const char* kDesktopUserSession = "user-desktop";

  // Normalised in the order project, ticket, owner, session: the first failing field decides.
  PreviewInstanceIdentity(std::string_view project, std::string_view ticket, std::string_view owner,
                          std::string_view session);
  // The user's own preview of a ticket: owner and session "user".
  static PreviewInstanceIdentity user(std::string_view project, std::string_view ticket);

  const std::string& project() const { return m_project; }
  const std::string& ticket() const { return m_ticket; }
  const std::string& owner() const { return m_owner; }
  const std::string& session() const { return m_session; }

  // The compact JSON text of [project, ticket, owner, session]; "/" is written as it is.
  std::string key() const;
  // The compact JSON text of [project, ticket]: every preview of one user ticket.
  std::string userTicketKey() const;
  bool isUser() const;
  bool isDesktopUser() const;

  // {project, ticket, owner, session, key, userTicketKey}
  Value toMap() const;
  // Missing fields read as empty (and so fail their rule); a field that is not text fails.
  static PreviewInstanceIdentity fromMap(const Value& map);

  friend bool operator==(const PreviewInstanceIdentity&, const PreviewInstanceIdentity&) = default;

 private:
  std::string m_project;
  std::string m_ticket;
  std::string m_owner;
  std::string m_session;
};

// A preview's presentation: absent means "phone"; otherwise trimmed and lower-cased, "phone" or
// "desktop", else a PreviewRecordArgumentError named "presentation".
struct PreviewPresentationValues {
  static constexpr const char* kPhone = "phone";
  static constexpr const char* kDesktop = "desktop";
  static constexpr const char* kInvalid = "Preview presentation must be phone or desktop.";

  static std::string normalize(const std::optional<std::string>& value);
};

}  // namespace trevix
