#pragma once

// The delivery action catalog a project commits to its default branch: read once per run from
// the committed default branch (never from the ticket's own checkout, so a worker cannot
// authorize a delivery by editing it in its lane) and validated element by element. A validated
// catalog is a JSON array of the actions as written, in file order.

#include <qcoro/qcorotask.h>

#include "base/value_fwd.h"

#include <string>
#include <vector>

namespace trevix {

class RivuGitRepositoryOrchestrator;
class RivuRepositoryMaterializationDescriptor;

class FoundationDeliveryActions {
 public:
  static constexpr const char* kCatalogFile = "trevix_rivu_delivery.json";
  static constexpr std::size_t kMaxRequiredActions = 20;

  // The validated catalog of the committed default branch; empty when the file is not committed.
  // Throws the format errors of validateCatalog, "The delivery action manifest is invalid." for
  // anything but an object with an `actions` array, and the git and JSON errors of the read.
  static QCoro::Task<Value> readCommittedCatalog(
      const RivuGitRepositoryOrchestrator& git, RivuRepositoryMaterializationDescriptor descriptor);
  // Format error "A configured delivery action is invalid." for an element that is not an
  // object, "Invalid configured delivery action: <id>" for the first one breaking a rule.
  static Value validateCatalog(const Value& actions);
  // Format error for more than 20 ids; state error naming the ids the catalog lacks.
  static void validateRequiredActionIds(const Value& catalog,
                                        const std::vector<std::string>& requiredIds);
  // The ids of `ids` (in their order, repeats kept) that no action of the catalog has.
  static std::vector<std::string> unknownActionIds(const Value& catalog,
                                                   const std::vector<std::string>& ids);
  // The lower-case hexadecimal SHA-256 of the action's compact JSON, keys in file order: it
  // names the exact committed definition a receipt covers.
  static std::string manifestActionDigest(const Value& action);
  // What the worker is shown of each action: `id`, then `description` and `pathPrefixes` when
  // the action has them.
  static Value workerView(const Value& catalog);
  // 1 to 120 characters, a letter or digit first, then letters, digits, dots, underscores or
  // hyphens.
  static bool isActionId(const std::string& id);
};

}  // namespace trevix
