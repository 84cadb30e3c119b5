#pragma once

#include "backend/api/authentication.h"

#include <optional>
#include <string>

namespace trevix {

// A sign-in as the server hands it to a client: the session token that the client's requests
// carry from then on, and the user it names.
struct AuthSession {
  std::string sessionToken;
  AuthUser user;
};

// The session token a request carries; none while signed out.
using SessionToken = std::optional<std::string>;

}  // namespace trevix
