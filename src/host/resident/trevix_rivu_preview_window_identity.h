#pragma once

// What names one resident preview on the native side: its project, ticket, owner and session in
// normal form, read from a command's arguments, and the keys derived from it. The keys are the
// library's own (`PreviewInstanceIdentity`), so a key the library sends always matches.

#include "base/value_fwd.h"

#include <string>

namespace trevix {

struct TrevixRivuPreviewWindowIdentity {
  static constexpr const char* kUserOwner = "user";

  std::string project;
  std::string ticket;
  std::string owner;
  std::string session;

  // From the arguments' `identity` map when there is one, else from the arguments themselves.
  // Throws ResidentPreviewError when a field is missing, not a text, or empty once normalised.
  static TrevixRivuPreviewWindowIdentity parse(const Value& arguments);

  // The compact JSON text of [project, ticket, owner, session].
  std::string instanceKey() const;
  // The compact JSON text of [project, ticket].
  std::string userTicketKey() const;
  // {project, ticket, owner, session, key, userTicketKey}
  Value identityMap() const;
  bool isUserOwned() const { return owner == kUserOwner; }

  friend bool operator==(const TrevixRivuPreviewWindowIdentity&,
                         const TrevixRivuPreviewWindowIdentity&) = default;
};

}  // namespace trevix
