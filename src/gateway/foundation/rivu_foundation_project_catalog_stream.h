#pragma once

// The live list of one organization's projects that an account is an active member of: follows
// the account's project memberships and, for each, the project document, and emits the whole
// list (most recent activity first) only when every followed document has answered.
//
// Lifetime: the catalog lives while its output's listener does (through the output's hooks);
// cancelling the listener closes it for good, and its subscriptions hold it weakly. Runs on the
// engine's event loop.

#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_project.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class DocumentSnapshot;
class DocumentStore;
class QuerySnapshot;

class RivuFoundationProjectCatalogStream
    : public std::enable_shared_from_this<RivuFoundationProjectCatalogStream> {
 public:
  // Told of a project document that failed to decode: not the listener's failure.
  using UnhandledError = std::function<void(std::exception_ptr)>;

  // The output stream; listening starts the catalog, cancelling closes it.
  static Stream<std::vector<RivuFoundationProject>> create(std::string accountId,
                                                           std::shared_ptr<DocumentStore> store,
                                                           std::string organizationId,
                                                           UnhandledError unhandled = {});

  // The project of a membership path <root>/organizations/{organizationId}/projects/
  // {projectId}/members/{accountId}; nothing for any other path.
  static std::optional<std::string> projectIdFromMembership(std::string_view path,
                                                            std::string_view organizationId,
                                                            std::string_view accountId);
  // By activity (recent activity, else update time) newest first, then by name.
  static void sortByActivity(std::vector<RivuFoundationProject>& projects);

  RivuFoundationProjectCatalogStream(std::string accountId, std::shared_ptr<DocumentStore> store,
                                     std::string organizationId, UnhandledError unhandled);

 private:
  void start();
  void synchronizeMemberships(const QuerySnapshot& snapshot);
  void synchronizeProject(const std::string& projectId, const DocumentSnapshot& snapshot);
  void emitProjects();
  void emitError(std::exception_ptr error);
  void close();

  std::string m_accountId;
  std::shared_ptr<DocumentStore> m_store;
  std::string m_organizationId;
  UnhandledError m_unhandled;
  StreamController<std::vector<RivuFoundationProject>> m_output{StreamKind::SingleListener};
  std::optional<StreamSubscription> m_memberships;
  std::map<std::string, StreamSubscription> m_documents;
  std::set<std::string> m_pending;
  std::map<std::string, RivuFoundationProject> m_projects;
  bool m_started = false;
  bool m_closed = false;
};

}  // namespace trevix
