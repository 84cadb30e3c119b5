/*
 * Joins a live membership query with one live subscription per project document and publishes the
 * merged list. Listening runs start(), each membership snapshot adjusts the set of followed
 * documents, and each document answer updates the decoded projects before emitProjects() tries to
 * publish. An id is in m_documents while it is followed, in m_pending until its first answer, and
 * in m_projects while a decoded value is held. These three must be changed together, and close()
 * empties them all.
 */
#include "gateway/foundation/rivu_foundation_project_catalog_stream.h"

#include "backend/api/backend_value.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "base/async/post.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/foundation/foundation_family.h"

#include <algorithm>
#include <utility>

namespace trevix {

using Paths = RivuFoundationPaths;

Stream<std::vector<RivuFoundationProject>> RivuFoundationProjectCatalogStream::create(
    std::string accountId, std::shared_ptr<DocumentStore> store, std::string organizationId,
    UnhandledError unhandled) {
  auto catalog = std::make_shared<RivuFoundationProjectCatalogStream>(
      std::move(accountId), std::move(store), std::move(organizationId), std::move(unhandled));
  // The listen hook's strong reference forms a cycle from the catalog through m_output back to the
  // catalog, which keeps it alive once create() returns. close() breaks the cycle by clearing the
  // hooks.
  const std::weak_ptr<RivuFoundationProjectCatalogStream> weak = catalog;
  // The hooks hold the catalog until its listener leaves.
  catalog->m_output.setOnListen([catalog] { catalog->start(); });
  catalog->m_output.setOnCancel([weak] {
    if (auto self = weak.lock()) self->close();
  });
  return catalog->m_output.stream();
}

RivuFoundationProjectCatalogStream::RivuFoundationProjectCatalogStream(
    std::string accountId, std::shared_ptr<DocumentStore> store, std::string organizationId,
    UnhandledError unhandled)
    : m_accountId(std::move(accountId)),
      m_store(std::move(store)),
      m_organizationId(std::move(organizationId)),
      m_unhandled(std::move(unhandled)) {}

std::optional<std::string> RivuFoundationProjectCatalogStream::projectIdFromMembership(
    std::string_view path, std::string_view organizationId, std::string_view accountId) {
  // The membership query does not filter by organization, so that check happens here. The parts
  // organizations, o1, projects, p1, members, a1 give p1 for organization o1 and account a1;
  // another organization, or a path with more or fewer parts, gives nothing.
  const auto segments = contract::backendPathParts(path);
  if (!segments || segments->size() != 6 || (*segments)[0] != "organizations" ||
      (*segments)[1] != organizationId || (*segments)[2] != "projects" ||
      (*segments)[4] != "members" || (*segments)[5] != accountId || (*segments)[3].empty()) {
    return std::nullopt;
  }
  return (*segments)[3];
}

void RivuFoundationProjectCatalogStream::sortByActivity(
    std::vector<RivuFoundationProject>& projects) {
  const auto activity = [](const RivuFoundationProject& project) -> const std::string& {
    return project.recentActivityAtIso8601 ? *project.recentActivityAtIso8601
                                           : project.updatedAtIso8601;
  };
  // Times are compared as text, which matches time order only while they share one format and
  // zone. On the same day 10:00 comes before 09:00, because a positive comparison puts the later
  // one first. Projects equal in time and name keep their incoming order, which is id order when
  // called from emitProjects().
  std::stable_sort(projects.begin(), projects.end(), [&](const auto& a, const auto& b) {
    const int byTime = text::compareUtf16(activity(a), activity(b));
    if (byTime != 0) return byTime > 0;
    return text::compareUtf16(a.name, b.name) < 0;
  });
}

void RivuFoundationProjectCatalogStream::start() {
  // A second call must not open a second membership query, and a closed catalog does not restart.
  if (m_closed || m_started) return;
  m_started = true;
  const std::weak_ptr<RivuFoundationProjectCatalogStream> weak = weak_from_this();
  const Query memberships =
      Query::collectionGroup("members")
          .where("accountId", FilterOperator::Equal, BackendValue(m_accountId))
          .where("status", FilterOperator::Equal, BackendValue("active"));
  m_memberships = m_store->snapshots(memberships)
                      .listen(
                          [weak](const QuerySnapshot& snapshot) {
                            if (auto self = weak.lock()) self->synchronizeMemberships(snapshot);
                          },
                          [weak](std::exception_ptr error) {
                            if (auto self = weak.lock()) self->emitError(std::move(error));
                          });
}

void RivuFoundationProjectCatalogStream::synchronizeMemberships(const QuerySnapshot& snapshot) {
  if (m_closed) return;
  // Each snapshot is taken as the complete membership list. With p1 and p2 followed, a snapshot of
  // p2 and p3 cancels p1, leaves p2 and its value alone, and subscribes to p3.
  std::set<std::string> projectIds;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    if (auto id =
            projectIdFromMembership(document.reference().path(), m_organizationId, m_accountId)) {
      projectIds.insert(std::move(*id));
    }
  }
  for (auto it = m_documents.begin(); it != m_documents.end();) {
    if (projectIds.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.cancel();
    // A cancelled document will not answer, so an id left pending here would hold back every later
    // list.
    m_pending.erase(it->first);
    m_projects.erase(it->first);
    it = m_documents.erase(it);
  }
  const std::weak_ptr<RivuFoundationProjectCatalogStream> weak = weak_from_this();
  for (const std::string& projectId : projectIds) {
    if (m_documents.contains(projectId)) continue;
    std::optional<DocumentReference> document;
    // An id that cannot form a path is reported and skipped. It enters neither m_pending nor
    // m_documents, so it doesn't block the others and is tried again with the next snapshot.
    try {
      document = Paths::project(m_organizationId, Paths::identifier(projectId, "projectId"));
    } catch (...) {
      emitError(std::current_exception());
      continue;
    }
    // Marked before subscribing, so that an answer delivered during listen() would find the mark
    // to clear instead of leaving it set afterwards.
    m_pending.insert(projectId);
    m_documents.emplace(projectId, m_store->snapshots(*document).listen(
                                       [weak, projectId](const DocumentSnapshot& project) {
                                         if (auto self = weak.lock())
                                           self->synchronizeProject(projectId, project);
                                       },
                                       [weak](std::exception_ptr error) {
                                         if (auto self = weak.lock())
                                           self->emitError(std::move(error));
                                       }));
  }
  // Needed when no document answer will follow: after a pure removal, or for an account without
  // memberships, which gets an empty list. With new ids pending this call does nothing.
  emitProjects();
}

void RivuFoundationProjectCatalogStream::synchronizeProject(const std::string& projectId,
                                                            const DocumentSnapshot& snapshot) {
  if (m_closed) return;
  // Cleared before the outcome is known: a missing or undecodable document has answered too and
  // must not block the list.
  m_pending.erase(projectId);
  if (!snapshot.exists()) {
    // The subscription stays, so the project appears if its document is created later.
    m_projects.erase(projectId);
  } else {
    try {
      m_projects.insert_or_assign(
          projectId, RivuFoundationProject::fromMap(
                         projectId, RivuFoundationFamily::normalizeTimestamps(snapshot.data()),
                         m_organizationId));
    } catch (...) {
      // The project keeps its previous value; the next change of any document emits again.
      if (m_unhandled) m_unhandled(std::current_exception());
      return;
    }
  }
  emitProjects();
}

void RivuFoundationProjectCatalogStream::emitProjects() {
  if (m_closed || m_output.isClosed() || !m_pending.empty()) return;
  std::vector<RivuFoundationProject> projects;
  // Copies the values, since m_projects must remain whole for the next emission.
  for (const auto& [id, project] : m_projects) projects.push_back(project);
  sortByActivity(projects);
  m_output.add(std::move(projects));
}

void RivuFoundationProjectCatalogStream::emitError(std::exception_ptr error) {
  if (m_closed || m_output.isClosed()) return;
  m_output.addError(std::move(error));
}

void RivuFoundationProjectCatalogStream::close() {
  if (m_closed) return;
  // Set before anything is cancelled, so a callback arriving during the teardown returns early.
  m_closed = true;
  if (m_memberships) m_memberships->cancel();
  for (auto& [id, subscription] : m_documents) subscription.cancel();
  m_memberships.reset();
  m_documents.clear();
  m_pending.clear();
  m_projects.clear();
  // Drops the strong reference held by the listen hook. The caller's locked pointer and the posted
  // one below keep the object alive through the rest of this method.
  m_output.setOnListen({});
  m_output.setOnCancel({});
  // Released after this event: a controller must not be destroyed inside its own delivery.
  post([keep = shared_from_this()] {});
  if (!m_output.isClosed()) m_output.close();
}

}  // namespace trevix
