#pragma once

// The delivery action catalog a project commits to its default branch: read once per run from
// the committed default branch (never from the ticket's own checkout, so a worker cannot
// authorize a delivery by editing it in its lane) and validated element by element. A validated
// catalog is a JSON array of the actions as written, in file order.

#include "agents/runs/foundation_delivery_blocked.h"
#include "base/async/future.h"
#include "base/error.h"
#include "base/value.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FoundationCheckRecordAuthenticator;
class RivuGitRepositoryOrchestrator;
class RivuPlatformCommand;
class RivuPlatformCommandRunner;
struct RivuPlatformCommandResult;

// One delivery of integrated main: which actions may run, for which run and revision.
struct FoundationDeliveryRequest {
  // Throws once the run may no longer deliver; checked before and after each action.
  std::function<void()> assertAuthority;
  std::optional<Future<void>> cancellation;
  std::vector<std::string> capabilities;
  std::vector<std::string> changedPaths;
  Value configuredActions;  // a validated catalog
  // Its main lane's checkout is where actions run; its cache root holds the receipts.
  RivuRepositoryMaterializationDescriptor descriptor;
  // The host update hand-off; a successful one relaunches the application and never returns.
  std::function<QCoro::Task<void>(std::string jobPath, std::string revision)> onHostUpdate;
  std::function<QCoro::Task<void>(std::string text)> onProgress;
  std::vector<std::string> requiredActionIds;
  std::string revision;
  std::string runId;
};

class FoundationDeliveryActions {
 public:
  static constexpr const char* kCatalogFile = "trevix_rivu_delivery.json";
  static constexpr std::size_t kMaxRequiredActions = 20;
  static constexpr std::size_t kMaxSelectedActions = 20;
  static constexpr std::size_t kMaxBlockerReason = 900;
  static constexpr const char* kResultPrefix = "TREVIX_DELIVERY_RESULT=";
  static constexpr const char* kBlockerPrefix = "TREVIX_DELIVERY_BLOCKER=";

  struct Services {
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    // Seals the receipts this host wrote; without it no receipt is trusted again.
    std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator;
  };

  // Runs the selected actions one after another from integrated main and returns one receipt
  // per action, in catalog order. An action with a receipt this host sealed for the same run,
  // revision and definition (and unchanged artifacts) is not run again. Errors end the delivery
  // at once; receipts already written stay.
  static QCoro::Task<std::vector<Value>> run(Services services, FoundationDeliveryRequest request);
  // One display line per reported artifact, each file's digest checked by streaming it off the
  // event loop.
  static QCoro::Task<std::vector<std::string>> verifyArtifacts(Value result);
  // Up to six distinct diagnostic lines of a failed action, at most 1600 characters.
  static std::string failureDetails(const RivuPlatformCommandResult& result);
  // The last valid blocker line of the output.
  static std::optional<FoundationDeliveryBlocked> deliveryBlocker(const std::string& output);
  // The variables an action gets: a few of the host's (PATH, HOME, LANG, TMPDIR and the
  // toolchain's) and nothing else of the application's, so no secret of the host leaks into
  // scripts a worker may have written.
  static std::map<std::string, std::string> actionEnvironment();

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

 private:
  struct SelectedAction {
    Value action;
    bool requested = false;  // by id or capability, not only by a changed path
  };
  // The actions the run's ids, capabilities and changed paths select, in catalog order; a state
  // error for a capability no action covers or for more than 20.
  static std::vector<SelectedAction> selectActions(const Value& catalog,
                                                   const FoundationDeliveryRequest& request);
  // One action's receipt: reused when this host sealed one, else the action run and verified.
  static QCoro::Task<Value> runAction(Services services, FoundationDeliveryRequest request,
                                      SelectedAction chosen, std::string folder);
  static RivuPlatformCommand actionCommand(const FoundationDeliveryRequest& request,
                                           const SelectedAction& chosen, const std::string& folder);
  // Keeps the failed action's output beside its receipts and throws its blocker or failure.
  static QCoro::Task<void> failAction(std::string folder, std::string key, std::string id,
                                      RivuPlatformCommandResult ran);
  static Value actionResult(const RivuPlatformCommandResult& ran, const std::string& id);
  static QCoro::Task<void> storeReceipt(Services services, std::string folder, std::string key,
                                        std::string text);
};

}  // namespace trevix
