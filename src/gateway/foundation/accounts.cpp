/*
 * Streams the organizations an account can reach and writes the account's display name and its
 * record of opened projects. For the stream, a membership snapshot is copied into records, queued,
 * joined with one organization read per record in organizationsOf, and delivered as a sorted list.
 * The builds of one stream share a serial queue, which keeps lists in snapshot order. The two
 * writes take the account id, prepare their data and then run through protectFuture under an
 * operation name.
 */
#include "gateway/foundation/accounts.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "base/async/post.h"
#include "base/async/serial_queue.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/rivu_read_telemetry.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Counted in UTF-16 units after trimming. The refusal message in updateAccountProfile spells out
// the number and has to change with it.
constexpr std::size_t kMaximumDisplayNameLength = 120;

// One membership of an account, as the collection group delivered it.
struct MembershipRecord {
  // organizationsOf takes the organization id from this path, not from the document's data.
  std::string path;
  std::string id;
  // Timestamps are already normalized here, so organizationsOf adds only the ids before decoding.
  Value data;
};

// The organizations behind the active memberships of one snapshot, read one after another,
// sorted by name. Memberships of projects (deeper paths) and vanished organizations are left out.
QCoro::Task<std::vector<RivuOrganizationAccess>> organizationsOf(
    std::shared_ptr<DocumentStore> store, std::string accountId,
    std::vector<MembershipRecord> memberships) {
  // The parameters are taken by value so that the coroutine frame owns them: the loop holds a
  // reference into memberships across each suspension.
  std::vector<RivuOrganizationAccess> list;
  for (const MembershipRecord& membership : memberships) {
    // organizations/{organizationId}/members/{accountId} below the root
    const auto segments = contract::backendPathParts(membership.path);
    // The size test must come before the indexing. "organizations/o1/members/a1" passes for
    // account a1, while "organizations/o1/projects/p1/members/a1" has six parts and is skipped.
    if (!segments || segments->size() != 4 || (*segments)[0] != "organizations" ||
        (*segments)[2] != "members" || (*segments)[3] != accountId) {
      continue;
    }
    const std::string organizationId = (*segments)[1];
    QCoro::Task<DocumentSnapshot> reading =
        store->get(RivuFoundationPaths::organization(organizationId), Source::Default);
    // A read that throws ends the whole build, so the listener gets an error for this snapshot and
    // not a partial list.
    const DocumentSnapshot organization = co_await std::move(reading);
    if (!organization.exists()) continue;
    Value organizationMap = RivuFoundationFamily::normalizeTimestamps(organization.data());
    organizationMap["id"] = organizationId;
    // Only an absent slug is filled in; one that is present stays as it is, whatever its value.
    if (!organizationMap.contains("slug")) organizationMap["slug"] = organizationId;
    // Derived from the kind and written over any stored value: the account's id for a "personal"
    // organization, null for another kind or none.
    organizationMap["personalForAccountId"] =
        organizationMap.value("kind", Value()) == Value("personal") ? Value(accountId)
                                                                    : Value(nullptr);
    Value membershipMap = membership.data;
    // The ids from the document and its path replace whatever the stored data says.
    membershipMap["id"] = membership.id;
    membershipMap["accountId"] = accountId;
    membershipMap["organizationId"] = organizationId;
    list.push_back(RivuOrganizationAccess{RivuOrganization::fromMap(organizationMap),
                                          RivuMembership::fromMap(membershipMap)});
  }
  // The sort is stable, so organizations with equal names keep the order of the snapshot.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return text::compareUtf16(a.organization.name, b.organization.name) < 0;
  });
  co_return list;
}

// A single-listener stream of an account's organization lists: each snapshot of its memberships
// becomes one list, built after the list of the snapshot before it.
//
// Lifetime: the state lives while its listener does, through the controller's hooks, which are
// cleared when the listener cancels or the source ends; builds in flight hold it weakly.
Stream<std::vector<RivuOrganizationAccess>> organizationAccessStream(
    std::shared_ptr<DocumentStore> store, std::shared_ptr<RivuReadTelemetry> telemetry,
    std::string accountId) {
  using List = std::vector<RivuOrganizationAccess>;
  struct State {
    StreamController<List> controller{StreamKind::SingleListener};
    StreamSubscription subscription;
    SerialQueue builds;
    void release(const std::shared_ptr<State>& self) {
      controller.setOnListen({});
      controller.setOnCancel({});
      // The posted callback holds the state until the loop runs it, so clearing the hooks cannot
      // destroy the controller while one of its own calls is still on the stack.
      post([keep = self] {});
    }
  };
  auto state = std::make_shared<State>();
  const std::weak_ptr<State> weak = state;
  // A collection group takes in the "members" collections at any depth, so project memberships
  // arrive too and organizationsOf has to sort them out.
  const Query query = Query::collectionGroup("members")
                          .where("accountId", FilterOperator::Equal, BackendValue(accountId))
                          .where("status", FilterOperator::Equal, BackendValue("active"));
  // The strong capture forms a cycle from state to controller to hook and back, which keeps the
  // state alive for its listener; release breaks it. The other callbacks capture weakly so as not
  // to add a second cycle. The query is opened only here, once someone listens.
  state->controller.setOnListen([state, weak, store, telemetry, query, accountId] {
    Stream<QuerySnapshot> source = RivuMeasuredFirestoreQuery::measuredSnapshots(
        store, telemetry, query, "organization-access",
        "organizations/{organizationId}/projects/{projectId}/members");
    state->subscription = source.listen(
        [weak, store, accountId](const QuerySnapshot& snapshot) {
          auto self = weak.lock();
          if (!self) return;
          // Copied out of the snapshot because the build may run long after this callback has
          // returned.
          std::vector<MembershipRecord> memberships;
          for (const DocumentSnapshot& document : snapshot.documents()) {
            memberships.push_back(
                MembershipRecord{document.reference().path(), document.id(),
                                 RivuFoundationFamily::normalizeTimestamps(document.data())});
          }
          // If the first snapshot needs five organization reads and the second needs one, the
          // queue still delivers the first list first. The closure holds the store strongly and
          // the state weakly, so a running build can finish its reads without prolonging the
          // stream. The coroutine reads its captures from the closure, which must therefore live
          // until the task is done.
          self->builds.enqueue([weak, store, accountId,
                                memberships = std::move(memberships)]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            List list;
            // The failure is caught inside the task, so it becomes one error on the stream and the
            // builds queued behind it can still deliver their lists.
            try {
              QCoro::Task<List> building = organizationsOf(store, accountId, memberships);
              list = co_await std::move(building);
            } catch (...) {
              failure = std::current_exception();
            }
            // Locked only after the await, since the listener may have cancelled or the source
            // ended meanwhile; the result is then dropped.
            auto owner = weak.lock();
            if (!owner || owner->controller.isClosed()) co_return;
            if (failure) {
              owner->controller.addError(failure);
            } else {
              owner->controller.add(std::move(list));
            }
          });
        },
        [weak](std::exception_ptr error) {
          // Source errors bypass the queue, so one can reach the listener before the list of an
          // earlier snapshot that is still being built.
          if (auto self = weak.lock(); self && !self->controller.isClosed()) {
            self->controller.addError(std::move(error));
          }
        },
        [weak] {
          // The local strong pointer keeps the state alive while release clears the hook that
          // owned it.
          if (auto self = weak.lock()) {
            self->controller.close();
            self->release(self);
          }
        });
  });
  state->controller.setOnCancel([weak] {
    if (auto self = weak.lock()) {
      self->subscription.cancel();
      self->release(self);
    }
  });
  return state->controller.stream();
}

}  // namespace

RivuFoundationAccounts::RivuFoundationAccounts(std::shared_ptr<Backend> backend, Clock& clock,
                                               std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)),
      m_organizations(clock) {}

// The account is fixed at the time of the call and serves as the key of the observation.
// m_organizations receives a factory, not a stream, because organizationAccessStream allows a
// single listener and each opening needs a new one. The factory captures copies and not this
// object.
Stream<std::vector<RivuOrganizationAccess>>
RivuFoundationAccounts::observeAccessibleOrganizations() {
  const std::string accountId = currentAccountId();
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  auto source = [store, telemetry, accountId] {
    return RivuFoundationCallables::protectStream(
        organizationAccessStream(store, telemetry, accountId), "observe-accessible-organizations");
  };
  return m_organizations.observe(accountId, std::move(source));
}

QCoro::Task<void> RivuFoundationAccounts::updateAccountProfile(std::string displayName) {
  const std::string operation = "update-account-profile";
  // Trimming comes before the length test, so surrounding blanks do not count: 120 units pass and
  // 121 are refused.
  const std::string name = text::trim(displayName);
  if (text::utf16Length(name) > kMaximumDisplayNameLength) {
    fail("invalid-argument", operation, "Names are limited to 120 characters.");
  }
  const DocumentReference account = RivuFoundationPaths::account(currentAccountId());
  // A name of blanks only removes the displayName field instead of storing an empty text. The two
  // update times come from different clocks, the server's and m_clock, and may differ.
  FieldUpdates updates{
      {FieldPath({"displayName"}), name.empty() ? BackendValue::deleteField() : BackendValue(name)},
      {FieldPath({"updatedAt"}), BackendValue::serverTimestamp()},
      {FieldPath({"updatedAtIso8601"}), BackendValue(m_clock.now().toIso8601())}};
  std::shared_ptr<DocumentStore> store = documents();
  auto write = [store, account, updates] { return store->update(account, updates); };
  QCoro::Task<void> writing = RivuFoundationCallables::protectFuture(operation, std::move(write));
  co_await std::move(writing);
}

QCoro::Task<void> RivuFoundationAccounts::markProjectOpened(std::string projectId) {
  const std::string operation = "mark-project-opened";
  const std::string accountId = currentAccountId();
  // The checked identifier replaces the argument before it is used, so the document's id and its
  // projectId field agree.
  projectId = RivuFoundationPaths::identifier(projectId, "projectId");
  // Taken once, so that both ISO fields carry the same time.
  const std::string time = m_clock.now().toIso8601();
  const DocumentReference preference =
      RivuFoundationPaths::projectPreferences(accountId).document(projectId);
  DocumentData data{{"accountId", accountId},
                    {"projectId", projectId},
                    {"lastOpenedAt", BackendValue::serverTimestamp()},
                    {"lastOpenedAtIso8601", time},
                    {"updatedAt", BackendValue::serverTimestamp()},
                    {"updatedAtIso8601", time}};
  std::shared_ptr<DocumentStore> store = documents();
  // The document is keyed by the project's id, so opening a project again writes to the same
  // preference instead of adding another.
  auto write = [store, preference, data] { return store->set(preference, data, SetMode::Merge); };
  QCoro::Task<void> writing = RivuFoundationCallables::protectFuture(operation, std::move(write));
  co_await std::move(writing);
}

}  // namespace trevix
