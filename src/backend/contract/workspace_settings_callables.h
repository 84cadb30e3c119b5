#pragma once

// The callable of a member's own workspace settings. The server answers each breach of the
// payload in the settings' own words (a payload that is no map, an unknown key, a value of the
// wrong kind), so the payload travels in as it was given and the server's checks read it.

#include "backend/contract/map_answer.h"
#include "base/value.h"

#include <string_view>

namespace trevix::contract {

struct SetAccountWorkspaceSettings {
  static constexpr std::string_view kName = "setAccountWorkspaceSettings";

  struct Request {
    Value settings;  // the changed settings, written by the client's settings update

    Value toMap() const { return settings; }
    static Request fromMap(const Value& map) { return Request{map}; }
  };
  using Answer = MapAnswer;  // the whole settings record as stored
};

}  // namespace trevix::contract
