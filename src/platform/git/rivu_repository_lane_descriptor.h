#pragma once

#include "base/enum_names.h"
#include "base/value.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ValuePath;

// Warm lanes (main, validation) are long-lived detached worktrees of the main line with a cache
// folder; source lanes (ticket, mainChat) are cache-free worktrees on their own branch.
enum class RivuRepositoryLaneKind { main, validation, ticket, mainChat };

template <>
struct EnumNames<RivuRepositoryLaneKind> {
  static constexpr std::string_view type = "RivuRepositoryLaneKind";
  static constexpr std::array<std::string_view, 4> names = {"main", "validation", "ticket",
                                                            "mainChat"};
};

std::string_view laneKindName(RivuRepositoryLaneKind kind);
std::string toString(RivuRepositoryLaneKind kind);  // "RivuRepositoryLaneKind." + name

// One lane of a repository. An immutable value; construction does not validate, so that stored
// maps decode as they are: RivuRepositoryDescriptorSafety judges them before any use.
class RivuRepositoryLaneDescriptor {
 public:
  struct Fields {
    std::string id;
    RivuRepositoryLaneKind kind = RivuRepositoryLaneKind::ticket;
    std::string sourceDirectory;
    std::string revisionRef;
    std::optional<std::string> cacheDirectory;
    std::optional<std::string> ticketId;
    std::optional<std::string> projectId;
    std::optional<std::string> deliveryGenerationId;
  };

  explicit RivuRepositoryLaneDescriptor(Fields fields) : m(std::move(fields)) {}

  const std::string& id() const { return m.id; }
  RivuRepositoryLaneKind kind() const { return m.kind; }
  const std::string& sourceDirectory() const { return m.sourceDirectory; }
  const std::string& revisionRef() const { return m.revisionRef; }
  const std::optional<std::string>& cacheDirectory() const { return m.cacheDirectory; }
  const std::optional<std::string>& ticketId() const { return m.ticketId; }
  const std::optional<std::string>& projectId() const { return m.projectId; }
  const std::optional<std::string>& deliveryGenerationId() const {
    return m.deliveryGenerationId;
  }

  bool sourceOnly() const;
  bool retainsBuildArtifacts() const;

  Value toMap() const;
  // Does not validate. A missing or unknown "kind" reads as ticket; a wrong value kind throws.
  static RivuRepositoryLaneDescriptor fromMap(const Value& map);
  static RivuRepositoryLaneDescriptor fromMap(const Value& map, const ValuePath& path);

  friend bool operator==(const RivuRepositoryLaneDescriptor& a,
                         const RivuRepositoryLaneDescriptor& b) {
    return a.m.id == b.m.id && a.m.kind == b.m.kind &&
           a.m.sourceDirectory == b.m.sourceDirectory && a.m.revisionRef == b.m.revisionRef &&
           a.m.cacheDirectory == b.m.cacheDirectory && a.m.ticketId == b.m.ticketId &&
           a.m.projectId == b.m.projectId && a.m.deliveryGenerationId == b.m.deliveryGenerationId;
  }

 private:
  Fields m;
};

}  // namespace trevix
