/*
 * Offers an organization's projects and repositories and the account's project drawer as shared
 * streams, and changes projects through backend callables. Each observing method resolves the
 * account, then hands a recipe for opening the snapshots to a stream store under a key that
 * contains the account. Each changing method first builds a request from checked fields, so a
 * refused field stops it before anything is sent, then awaits callContract. Answers that carry a
 * created project are decoded strictly, and the other answers are ignored. No change is written
 * into the streams here: they report only what their own sources deliver.
 */
#include "gateway/foundation/projects.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/contract/project_callables.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/foundation/rivu_foundation_project_catalog_stream.h"

#include <QDebug>
#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Replaces the default maximum of 120 when a branch name goes through
// requiredFoundationDisplayName; like that one, it counts UTF-16 units.
constexpr std::size_t kMaximumBranchLength = 255;

// Thrown inside a decoder for an answer that decodes but lacks what the caller needs.
struct IncompleteProjectAnswer {};

// Decodes the answer shared by creating and attaching a local repository, and accepts it only if
// the parts belong together.
RivuRepositoryProjectCreation creationOf(const std::string& operation, const Value& answer) {
  return RivuFoundationFamily::decodedAnswer(
      operation, "The backend returned an incomplete repository and project.", [&] {
        RivuRepositoryProjectCreation creation = RivuRepositoryProjectCreation::fromMap(answer);
        // All three ids must be present and the project must point at the repository returned with
        // it: a project with repositoryId "r1" beside a repository "r2" is refused.
        if (creation.organizationId.empty() || creation.repository.id.empty() ||
            creation.project.id.empty() ||
            creation.project.repositoryId != creation.repository.id) {
          // Callers do not see this text directly. decodedAnswer catches it and throws data-loss
          // with the sentence given above, keeping this error as the cause.
          throw Error("format_error", "Incomplete repository creation.");
        }
        return creation;
      });
}

}  // namespace

RivuFoundationProjects::RivuFoundationProjects(std::shared_ptr<Backend> backend, Clock& clock,
                                               std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)),
      m_drawer(clock),
      m_projects(clock),
      m_repositories(clock) {}

Stream<std::vector<RivuFoundationProject>> RivuFoundationProjects::observeProjects(
    std::string organizationId) {
  const std::string accountId = currentAccountId();
  // The checked identifier replaces the argument, so the stream key and the document paths below
  // are built from the same text.
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  std::shared_ptr<DocumentStore> store = documents();
  auto source = [store, accountId, organizationId] {
    // Handed to the catalog stream as its handler for errors; it only writes a warning and passes
    // nothing on. The rethrow is needed to reach the message, which exists only for types derived
    // from std::exception.
    auto unhandled = [](std::exception_ptr error) {
      try {
        std::rethrow_exception(std::move(error));
      } catch (const std::exception& e) {
        qWarning("A project document could not be read: %s", e.what());
      } catch (...) {
        qWarning("A project document could not be read.");
      }
    };
    return RivuFoundationCallables::protectStream(
        RivuFoundationProjectCatalogStream::create(accountId, store, organizationId, unhandled),
        "observe-projects");
  };
  // The account is part of the key, so two accounts looking at one organization in the same
  // process do not share a stream.
  return m_projects.observe(accountId + "/" + organizationId + "/host-work-v1", std::move(source));
}

Stream<std::vector<RivuRepository>> RivuFoundationProjects::observeRepositories(
    std::string organizationId) {
  const std::string accountId = currentAccountId();
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query(RivuFoundationPaths::repositories(organizationId));
  // Holds copies of the store, telemetry and query instead of this, so the stream does not depend
  // on the family staying alive.
  auto source = [store, telemetry, query, organizationId] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuRepository>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "repositories", "organizations/{organizationId}/repositories");
    };
    handlers.data = [organizationId](const QuerySnapshot& snapshot,
                                     StreamController<std::vector<RivuRepository>>& controller) {
      std::vector<RivuRepository> repositories;
      try {
        for (const DocumentSnapshot& document : snapshot.documents()) {
          Value map = RivuFoundationFamily::normalizeTimestamps(document.data());
          // Set after the stored fields, so the document's id and the organization asked for
          // replace any stored values of the same name.
          map["id"] = document.id();
          map["organizationId"] = organizationId;
          repositories.push_back(RivuRepository::fromMap(map));
        }
      } catch (...) {
        // The list is local to this snapshot, so one document that throws discards the whole of
        // it: listeners get the error and never a partial list.
        controller.addError(std::current_exception());
        return;
      }
      // Newest first. ISO-8601 texts of one format sort by time when compared as text, so
      // "2024-05-02T08:00:00Z" comes before "2024-05-01T09:00:00Z". An empty text goes last, and
      // equal times keep the snapshot's order. normalizeTimestamps above fills the text in where
      // only a timestamp is stored.
      std::stable_sort(repositories.begin(), repositories.end(), [](const auto& a, const auto& b) {
        return text::compareUtf16(a.updatedAtIso8601, b.updatedAtIso8601) > 0;
      });
      controller.add(std::move(repositories));
    };
    return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                  "observe-repositories");
  };
  return m_repositories.observe(accountId + "/" + organizationId + "/repositories",
                                std::move(source));
}

// The rows of observeProjectDrawerListing without the cache flag. A listing that differs only in
// that flag is still relayed, so listeners can receive the same rows twice in a row.
Stream<std::vector<RivuProjectDrawerRow>> RivuFoundationProjects::observeProjectDrawer() {
  internal::StreamRelayHandlers<RivuProjectDrawerListing, std::vector<RivuProjectDrawerRow>>
      handlers;
  // The listing is requested while the handler is being built, not when it is opened, so a missing
  // account throws from this call.
  handlers.open = [listing = observeProjectDrawerListing()] { return listing; };
  handlers.data = [](const RivuProjectDrawerListing& listing,
                     StreamController<std::vector<RivuProjectDrawerRow>>& controller) {
    controller.add(listing.rows);
  };
  return internal::relayStream(std::move(handlers));
}

Stream<RivuProjectDrawerListing> RivuFoundationProjects::observeProjectDrawerListing() {
  const std::string accountId = currentAccountId();
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  // The query sets the order of the rows; unlike the repositories, they are not sorted again after
  // decoding.
  const Query query = Query(RivuFoundationPaths::account(accountId).collection("projectDrawer"))
                          .orderBy("drawerOrder");
  auto source = [store, telemetry, query] {
    internal::StreamRelayHandlers<QuerySnapshot, RivuProjectDrawerListing> handlers;
    handlers.open = [store, telemetry, query] {
      // With metadata changes: the server's confirmation of rows first shown from the cache
      // arrives even when the rows stay the same (an empty cached drawer is not the account's).
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "project-drawer", "accounts/{accountId}/projectDrawer",
          /*includeMetadataChanges=*/true);
    };
    handlers.data = [](const QuerySnapshot& snapshot,
                       StreamController<RivuProjectDrawerListing>& controller) {
      // The flag travels with the rows so that a reader can tell an empty drawer known only from
      // the cache, with fromCache true, from one the server has confirmed.
      RivuProjectDrawerListing listing{.rows = {}, .fromCache = snapshot.metadata().fromCache};
      try {
        for (const DocumentSnapshot& document : snapshot.documents()) {
          listing.rows.push_back(RivuProjectDrawerRow::fromMap(
              document.id(), RivuSurfaceProjectionValues::withoutTimestamps(document.data())));
        }
      } catch (...) {
        // Rows decoded before the failure are dropped with the listing, so a drawer with gaps is
        // never shown as complete.
        controller.addError(std::current_exception());
        return;
      }
      controller.add(std::move(listing));
    };
    return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                  "observe-project-drawer");
  };
  // The drawer belongs to the account and not to an organization, so the account id alone is the
  // key.
  return m_drawer.observe(accountId, std::move(source));
}

QCoro::Task<RivuFoundationProject> RivuFoundationProjects::createProject(
    RivuProjectCreationRequest request) {
  const std::string operation = "create-project";
  // The fields are checked from top to bottom while the request is built, so with several bad
  // fields the first one decides the error. Because this is a coroutine, that error reaches the
  // caller through the task.
  contract::CreateProject::Request created{
      .organizationId = RivuFoundationPaths::identifier(request.organizationId, "organizationId"),
      .projectName = requiredFoundationDisplayName(request.projectName, "projectName"),
      .ticketPrefix = requiredTicketPrefix(request.ticketPrefix),
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(request.idempotencyKey)};
  QCoro::Task<contract::CreateProject::Answer> calling =
      callContract<contract::CreateProject>(std::move(created), operation);
  const Value answer = (co_await std::move(calling)).map;
  // The backend has already answered when this runs, so a failure here means an unreadable answer
  // and not that the creation was refused.
  co_return decodedAnswer(operation, "The backend returned an incomplete project.", [&] {
    // The organization is taken from the answer, not from the request. A missing key falls back to
    // an empty value, which the next check turns into an incomplete answer.
    const std::string organizationId = answer.value("organizationId", std::string());
    const Value project = answer.value("project", Value());
    if (organizationId.empty() || !project.is_object()) throw IncompleteProjectAnswer{};
    RivuFoundationProject decoded =
        RivuFoundationProject::fromMap(project.value("id", std::string()), project, organizationId);
    // The id is tested only after decoding, since a project object without one is passed to
    // fromMap with an empty id. The caller gets data-loss instead of a project it could not
    // address.
    if (decoded.id.empty()) throw IncompleteProjectAnswer{};
    return decoded;
  });
}

QCoro::Task<RivuRepositoryProjectCreation> RivuFoundationProjects::createLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  const std::string operation = "create-local-repository-project";
  // Braced initialisers run in order: the fields are checked in the order they go out.
  contract::CreateLocalRepositoryProject::Request created{
      .organizationId = RivuFoundationPaths::identifier(request.organizationId, "organizationId"),
      .repositoryName = requiredFoundationDisplayName(request.repositoryName, "repositoryName"),
      .repositoryStorageKey =
          RivuFoundationPaths::identifier(request.repositoryStorageKey, "repositoryStorageKey"),
      .projectName = requiredFoundationDisplayName(request.projectName, "projectName"),
      .projectRootPath = requiredRepositoryRelativePath(request.projectRootPath),
      .ticketPrefix = requiredTicketPrefix(request.ticketPrefix),
      .defaultBranch = requiredFoundationDisplayName(request.defaultBranch, "defaultBranch",
                                                     kMaximumBranchLength),
      .topology = std::string(enumName(request.topology)),
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(request.idempotencyKey)};
  // Every field has been checked by now, and callContract translates failures of the call under
  // this operation's name.
  QCoro::Task<contract::MapAnswer> calling =
      callContract<contract::CreateLocalRepositoryProject>(std::move(created), operation);
  // creationOf runs after the await and so outside the boundary of callContract; it gets the
  // operation name to report its own failures under.
  co_return creationOf(operation, (co_await std::move(calling)).map);
}

// Takes the same request type as createLocalRepositoryProject but names an existing project. The
// request's projectName and ticketPrefix are neither checked nor sent, so they may be left blank
// here, while projectId must be valid.
QCoro::Task<RivuRepositoryProjectCreation> RivuFoundationProjects::attachLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  const std::string operation = "attach-local-repository-project";
  contract::AttachLocalRepositoryToProject::Request attached{
      .organizationId = RivuFoundationPaths::identifier(request.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(request.projectId, "projectId"),
      .repositoryName = requiredFoundationDisplayName(request.repositoryName, "repositoryName"),
      .repositoryStorageKey =
          RivuFoundationPaths::identifier(request.repositoryStorageKey, "repositoryStorageKey"),
      .projectRootPath = requiredRepositoryRelativePath(request.projectRootPath),
      .defaultBranch = requiredFoundationDisplayName(request.defaultBranch, "defaultBranch",
                                                     kMaximumBranchLength),
      .topology = std::string(enumName(request.topology)),
      .idempotencyKey = RivuFoundationCallables::requiredIdempotencyKey(request.idempotencyKey)};
  QCoro::Task<contract::MapAnswer> calling =
      callContract<contract::AttachLocalRepositoryToProject>(std::move(attached), operation);
  co_return creationOf(operation, (co_await std::move(calling)).map);
}

// Sends the project's settings as one group, not only the changed ones, so the caller must pass a
// fully loaded project. A blank name or invalid prefix refuses the call even if only the colour
// was meant to change.
QCoro::Task<void> RivuFoundationProjects::updateProjectSettings(std::string organizationId,
                                                                RivuProject project) {
  const std::string operation = "update-project-settings";
  contract::UpdateProjectSettings::Request request{
      .organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(project.id, "projectId")};
  // The root path is not set in this request; updateProjectSourcePath sends it through the same
  // callable.
  request.settings = contract::ProjectSettings{
      .name = requiredFoundationDisplayName(project.name, "name"),
      .ticketPrefix = requiredTicketPrefix(project.ticketPrefix),
      .subtitle = project.subtitle,
      .description = project.description,
      .designUrl = project.designUrl,
      .iconKey = project.iconKey,
      .colorKey = project.colorKey,
      .technology = project.technology,
      .executionMode = std::string(enumName(project.executionMode)),
      .autoUpdatePreviews = project.autoUpdatePreviews,
      .notificationsEnabled = project.notificationsEnabled.value_or(true),
      .notificationPreference = std::string(enumName(project.notificationPreference))};
  QCoro::Task<contract::UpdateProjectSettings::Answer> calling =
      callContract<contract::UpdateProjectSettings>(std::move(request), operation);
  // The answer holds nothing the caller needs; the await is there so that the task ends only after
  // the backend has replied and a refusal is thrown to the caller.
  co_await std::move(calling);
}

// Uses the same callable as updateProjectSettings but leaves the settings group unset and fills in
// the root path, so name, prefix and the rest need not be known here.
QCoro::Task<void> RivuFoundationProjects::updateProjectSourcePath(std::string organizationId,
                                                                  std::string projectId,
                                                                  std::string projectRootPath) {
  const std::string operation = "update-project-source-path";
  contract::UpdateProjectSettings::Request request{
      .organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(projectId, "projectId"),
      .projectRootPath = requiredRepositoryRelativePath(projectRootPath)};
  QCoro::Task<contract::UpdateProjectSettings::Answer> calling =
      callContract<contract::UpdateProjectSettings>(std::move(request), operation);
  co_await std::move(calling);
}

QCoro::Task<void> RivuFoundationProjects::archiveProject(std::string idempotencyKey,
                                                         std::string organizationId,
                                                         std::string projectId) {
  const std::string operation = "archive-project";
  // Checked before the identifiers, so a bad key is reported first, and under this operation's
  // name. The key comes from the caller and is not generated here, which lets a repeated attempt
  // carry the same one.
  const std::string key = RivuFoundationCallables::checkedIdempotencyKey(idempotencyKey, operation);
  contract::ArchiveProject::Request request{
      .organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(projectId, "projectId"),
      .idempotencyKey = key};
  QCoro::Task<contract::ArchiveProject::Answer> calling =
      callContract<contract::ArchiveProject>(std::move(request), operation);
  // Only success or failure matters. Nothing is removed from the project streams here, so a
  // listener sees the change once its own source delivers it.
  co_await std::move(calling);
}

}  // namespace trevix
