#include "gateway/foundation/rivu_foundation_gateway_impl.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/api/transaction.h"
#include "base/async/post.h"
#include "base/async/serial_queue.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/foundation/rivu_foundation_project_catalog_stream.h"

#include <QDebug>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace trevix {

namespace {

using Callables = RivuFoundationCallables;
using Paths = RivuFoundationPaths;

constexpr std::size_t kMaximumDisplayNameLength = 120;
constexpr std::size_t kMaximumTitleLength = 200;
constexpr std::size_t kMaximumDescriptionLength = 50'000;
constexpr std::size_t kMaximumCapabilities = 20;
constexpr std::size_t kMaximumCapabilityLength = 80;
constexpr std::size_t kMaximumRequestImages = 6;
constexpr std::size_t kMaximumRequestExcerptLength = 4000;
constexpr std::size_t kMaximumRequestExcerptAuthorLength = 120;
constexpr std::size_t kMaximumPathLength = 1024;
constexpr std::size_t kMaximumBranchLength = 255;
constexpr std::size_t kBoardPageSize = RivuSurfaceProjectionValues::kPageSize;
constexpr std::size_t kMaximumSearchWords = 10;
constexpr std::size_t kMaximumSearchWordLength = 80;
constexpr int kMaximumSearchLimit = 50;
constexpr std::string_view kBoardEventsPattern =
    "organizations/{organizationId}/projects/{projectId}/boardEvents";
constexpr std::string_view kHostWorkPattern =
    "organizations/{organizationId}/projects/{projectId}/hostWork";
constexpr std::string_view kBoardCardsPattern =
    "organizations/{organizationId}/projects/{projectId}/boardCards";

[[noreturn]] void fail(std::string code, std::string operation, std::string message,
                       std::exception_ptr cause = nullptr) {
  throw RivuFoundationException(std::move(code), std::move(operation), std::move(message),
                                std::move(cause));
}

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

[[noreturn]] void draftFieldsRefused() {
  fail("invalid-argument", "validate-ticket-draft",
       "The ticket draft fields are outside supported limits.");
}

// Entries trimmed, 1 to 80 characters, first occurrence kept.
std::vector<std::string> normalizedCapabilities(const std::vector<std::string>& given) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : given) {
    std::string trimmed = text::trim(entry);
    const std::size_t length = text::utf16Length(trimmed);
    if (length == 0 || length > kMaximumCapabilityLength || !seen.insert(trimmed).second) continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

std::optional<std::string> trimmedOptional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Trimmed, blank as absent, cut to its first `limit` characters.
std::optional<std::string> cutOptional(const std::optional<std::string>& value, std::size_t limit) {
  std::optional<std::string> trimmed = trimmedOptional(value);
  if (trimmed) *trimmed = text::utf16Prefix(*trimmed, limit);
  return trimmed;
}

std::vector<RivuAttachment> requestImagesOf(const std::vector<RivuAttachment>& attachments) {
  std::vector<RivuAttachment> images;
  for (const RivuAttachment& attachment : attachments) {
    if (images.size() == kMaximumRequestImages) break;
    if (attachment.kind == RivuAttachmentKind::image) images.push_back(attachment);
  }
  return images;
}

// The answer decoded by `decode`; any failure there is data-loss with `message`, the failure as
// its cause.
template <typename Decode>
auto decodedAnswer(const std::string& operation, const char* message, Decode decode) {
  try {
    return decode();
  } catch (...) {
    throw RivuFoundationException("data-loss", operation, message, std::current_exception());
  }
}

// Thrown inside a decoder for an answer that decodes but lacks what the caller needs.
struct IncompleteAnswer {};

RivuTicketBoardEntry entryOf(const DocumentSnapshot& document, const std::string& organizationId,
                             const std::string& projectId) {
  const Value map = RivuSurfaceProjectionValues::withoutTimestamps(document.data());
  return RivuTicketBoardEntry::fromCard(
      RivuBoardCard::fromMap(document.id(), map, organizationId, projectId));
}

// One membership of an account, as the collection group delivered it.
struct MembershipRecord {
  std::string path;
  std::string id;
  Value data;
};

// The organizations behind the active memberships of one snapshot, read one after another,
// sorted by name. Memberships of projects (deeper paths) and vanished organizations are left out.
QCoro::Task<std::vector<RivuOrganizationAccess>> organizationsOf(
    std::shared_ptr<DocumentStore> store, std::string accountId,
    std::vector<MembershipRecord> memberships) {
  std::vector<RivuOrganizationAccess> list;
  for (const MembershipRecord& membership : memberships) {
    const std::vector<std::string> segments = text::split(membership.path, '/');
    if (segments.size() != 6 || segments[0] != "ostrel" || segments[1] != "v2" ||
        segments[2] != "organizations" || segments[4] != "members" || segments[5] != accountId) {
      continue;
    }
    const std::string organizationId = segments[3];
    QCoro::Task<DocumentSnapshot> reading =
        store->get(Paths::organization(organizationId), Source::Default);
    const DocumentSnapshot organization = co_await std::move(reading);
    if (!organization.exists()) continue;
    Value organizationMap = RivuFoundationGatewayImpl::normalizeTimestamps(organization.data());
    organizationMap["id"] = organizationId;
    if (!organizationMap.contains("slug")) organizationMap["slug"] = organizationId;
    organizationMap["personalForAccountId"] =
        organizationMap.value("kind", Value()) == Value("personal") ? Value(accountId)
                                                                    : Value(nullptr);
    Value membershipMap = membership.data;
    membershipMap["id"] = membership.id;
    membershipMap["accountId"] = accountId;
    membershipMap["organizationId"] = organizationId;
    list.push_back(RivuOrganizationAccess{RivuOrganization::fromMap(organizationMap),
                                          RivuMembership::fromMap(membershipMap)});
  }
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
      post([keep = self] {});
    }
  };
  auto state = std::make_shared<State>();
  const std::weak_ptr<State> weak = state;
  const Query query = Query::collectionGroup("members")
                          .where("accountId", FilterOperator::Equal, BackendValue(accountId))
                          .where("status", FilterOperator::Equal, BackendValue("active"));
  state->controller.setOnListen([state, weak, store, telemetry, query, accountId] {
    Stream<QuerySnapshot> source = RivuMeasuredFirestoreQuery::measuredSnapshots(
        store, telemetry, query, "organization-access",
        "organizations/{organizationId}/projects/{projectId}/members");
    state->subscription = source.listen(
        [weak, store, accountId](const QuerySnapshot& snapshot) {
          auto self = weak.lock();
          if (!self) return;
          std::vector<MembershipRecord> memberships;
          for (const DocumentSnapshot& document : snapshot.documents()) {
            memberships.push_back(
                MembershipRecord{document.reference().path(), document.id(),
                                 RivuFoundationGatewayImpl::normalizeTimestamps(document.data())});
          }
          self->builds.enqueue([weak, store, accountId,
                                memberships = std::move(memberships)]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            List list;
            try {
              QCoro::Task<List> building = organizationsOf(store, accountId, memberships);
              list = co_await std::move(building);
            } catch (...) {
              failure = std::current_exception();
            }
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
          if (auto self = weak.lock(); self && !self->controller.isClosed()) {
            self->controller.addError(std::move(error));
          }
        },
        [weak] {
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

std::shared_ptr<RivuFoundationGatewayImpl> RivuFoundationGatewayImpl::create(
    std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry) {
  return std::make_shared<RivuFoundationGatewayImpl>(std::move(backend), clock,
                                                     std::move(telemetry));
}

RivuFoundationGatewayImpl::RivuFoundationGatewayImpl(std::shared_ptr<Backend> backend, Clock& clock,
                                                     std::shared_ptr<RivuReadTelemetry> telemetry)
    : m_backend(std::move(backend)),
      m_clock(clock),
      m_telemetry(std::move(telemetry)),
      m_organizations(clock),
      m_drawer(clock),
      m_projects(clock),
      m_repositories(clock),
      m_boardEvents(clock),
      m_hostWork(clock),
      m_recentTickets(clock),
      m_hosts(clock),
      m_reachability(clock),
      m_surfacePresence(clock) {}

RivuFoundationGatewayImpl::~RivuFoundationGatewayImpl() = default;

std::string RivuFoundationGatewayImpl::currentAccountId() const {
  const std::optional<AuthUser> user = m_backend->authentication().currentUser();
  std::string uid = user ? text::trim(user->uid) : std::string();
  if (uid.empty()) {
    fail("unauthenticated", "resolve-current-account",
         "An authenticated Trevix Rivu account is required.");
  }
  return uid;
}

Value RivuFoundationGatewayImpl::normalizeTimestamps(const DocumentData& data) {
  Value map = toValue(data);
  for (const std::string_view key : kTimestampKeys) {
    const std::string twin = std::string(key) + "Iso8601";
    const auto stored = data.find(twin);
    const bool filled = stored != data.end() &&
                        stored->second.kind() == BackendValue::Kind::String &&
                        !stored->second.asString().empty();
    const auto stamp = data.find(key);
    if (filled || stamp == data.end() || stamp->second.kind() != BackendValue::Kind::Timestamp) {
      continue;
    }
    map[twin] = stamp->second.asTimestamp().toIso8601();
  }
  return map;
}

std::string RivuFoundationGatewayImpl::requiredFoundationDisplayName(std::string_view value,
                                                                     std::string_view field,
                                                                     std::size_t maximum) {
  std::string trimmed = text::trim(value);
  const std::size_t length = text::utf16Length(trimmed);
  if (length == 0 || length > maximum) {
    fail("invalid-argument", "validate-" + std::string(field),
         std::string(field) + " is outside supported limits.");
  }
  return trimmed;
}

std::string RivuFoundationGatewayImpl::requiredTicketPrefix(std::string_view value) {
  std::string prefix = text::toUpper(text::trim(value));
  if (!text::Regex("^[A-Z][A-Z0-9]{0,11}$").fullMatch(prefix)) {
    fail("invalid-argument", "validate-ticket-prefix", "The ticket prefix is invalid.");
  }
  return prefix;
}

std::string RivuFoundationGatewayImpl::requiredRepositoryRelativePath(std::string_view value) {
  std::string path = text::trim(value);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const auto refuse = [] {
    fail("invalid-argument", "validate-project-root-path",
         "The project root path must remain inside the repository.");
  };
  const std::size_t length = text::utf16Length(path);
  if (length == 0 || length > kMaximumPathLength || path.front() == '/') refuse();
  const std::vector<std::string> segments = text::split(path, '/', text::EmptyParts::drop);
  if (segments.empty()) refuse();
  std::string normalized;
  for (const std::string& segment : segments) {
    if (segment == ".." || segment == ".git" || (segment == "." && segments.size() > 1)) refuse();
    if (!normalized.empty()) normalized += '/';
    normalized += segment;
  }
  return normalized;
}

std::string RivuFoundationGatewayImpl::stableDraftId(std::string_view idempotencyKey) {
  const std::u16string units = text::toUtf16(idempotencyKey);
  const std::u16string reversed(units.rbegin(), units.rend());
  return "ticket-proposal-v2-" + std::to_string(units.size()) + "-" + hex8(fnv1a32(units)) +
         hex8(fnv1a32(reversed));
}

QCoro::Task<Value> RivuFoundationGatewayImpl::call(std::string name, Value payload,
                                                   std::string operation) {
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  auto action = [functions, name = std::move(name), payload = std::move(payload)] {
    return functions->call(name, payload, CallOptions{});
  };
  QCoro::Task<Value> protectedCall =
      Callables::protectFuture(std::move(operation), std::move(action));
  co_return co_await std::move(protectedCall);
}

Stream<std::vector<RivuOrganizationAccess>>
RivuFoundationGatewayImpl::observeAccessibleOrganizations() {
  const std::string accountId = currentAccountId();
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  auto source = [store, telemetry, accountId] {
    return Callables::protectStream(organizationAccessStream(store, telemetry, accountId),
                                    "observe-accessible-organizations");
  };
  return m_organizations.observe(accountId, std::move(source));
}

QCoro::Task<void> RivuFoundationGatewayImpl::updateAccountProfile(std::string displayName) {
  const std::string operation = "update-account-profile";
  const std::string name = text::trim(displayName);
  if (text::utf16Length(name) > kMaximumDisplayNameLength) {
    fail("invalid-argument", operation, "Names are limited to 120 characters.");
  }
  const DocumentReference account = Paths::account(currentAccountId());
  FieldUpdates updates{
      {FieldPath({"displayName"}), name.empty() ? BackendValue::deleteField() : BackendValue(name)},
      {FieldPath({"updatedAt"}), BackendValue::serverTimestamp()},
      {FieldPath({"updatedAtIso8601"}), BackendValue(m_clock.now().toIso8601())}};
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  auto write = [store, account, updates] { return store->update(account, updates); };
  QCoro::Task<void> writing = Callables::protectFuture(operation, std::move(write));
  co_await std::move(writing);
}

QCoro::Task<void> RivuFoundationGatewayImpl::markProjectOpened(std::string projectId) {
  const std::string operation = "mark-project-opened";
  const std::string accountId = currentAccountId();
  projectId = Paths::identifier(projectId, "projectId");
  const std::string time = m_clock.now().toIso8601();
  const DocumentReference preference = Paths::projectPreferences(accountId).document(projectId);
  DocumentData data{{"accountId", accountId},
                    {"projectId", projectId},
                    {"lastOpenedAt", BackendValue::serverTimestamp()},
                    {"lastOpenedAtIso8601", time},
                    {"updatedAt", BackendValue::serverTimestamp()},
                    {"updatedAtIso8601", time}};
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  auto write = [store, preference, data] { return store->set(preference, data, SetMode::Merge); };
  QCoro::Task<void> writing = Callables::protectFuture(operation, std::move(write));
  co_await std::move(writing);
}

namespace {

constexpr std::size_t kMaximumConsentVersionLength = 64;

// The policy of a snapshot of the work policy document; a missing document has no policies.
RivuOrganizationWorkPolicy workPolicyOf(const DocumentSnapshot& snapshot,
                                        const std::string& organizationId) {
  if (!snapshot.exists()) return RivuOrganizationWorkPolicy{.organizationId = organizationId};
  Value map = RivuFoundationGatewayImpl::normalizeTimestamps(snapshot.data());
  map["organizationId"] = organizationId;
  return RivuOrganizationWorkPolicy::fromMap(map);
}

}  // namespace

Stream<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::observeOrganizationWorkPolicy(
    std::string organizationId) {
  organizationId = Paths::identifier(organizationId, "organizationId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  const DocumentReference document = Paths::organizationWorkPolicy(organizationId);
  internal::StreamRelayHandlers<DocumentSnapshot, RivuOrganizationWorkPolicy> handlers;
  handlers.open = [store, document] { return store->snapshots(document); };
  handlers.data = [organizationId](const DocumentSnapshot& snapshot,
                                   StreamController<RivuOrganizationWorkPolicy>& controller) {
    std::optional<RivuOrganizationWorkPolicy> policy;
    try {
      policy = workPolicyOf(snapshot, organizationId);
    } catch (...) {
      controller.addError(std::current_exception());
      return;
    }
    controller.add(std::move(*policy));
  };
  return Callables::protectStream(internal::relayStream(std::move(handlers)),
                                  "observe-organization-work-policy");
}

QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::setOrganizationWorkPolicy(
    std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
    std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) {
  organizationId = Paths::identifier(organizationId, "organizationId");
  Value payload{
      {"organizationId", organizationId},
      {"ticketMergePolicy", std::string(enumName(ticketMergePolicy))},
      {"mainChatQuickFixMergePolicy",
       mainChatQuickFixMergePolicy ? Value(std::string(enumName(*mainChatQuickFixMergePolicy)))
                                   : Value(nullptr)},
      {"idempotencyKey", Callables::requiredIdempotencyKey(idempotencyKey)}};
  QCoro::Task<RivuOrganizationWorkPolicy> calling =
      callForPolicy("setOrganizationWorkPolicy", std::move(payload), "set-organization-work-policy",
                    std::move(organizationId));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::resolveAutomaticMergeConsent(
    RivuAutomaticMergeConsentResolution resolution) {
  std::string organizationId = Paths::identifier(resolution.organizationId, "organizationId");
  Value payload{
      {"organizationId", organizationId},
      {"decision", std::string(enumName(resolution.decision))},
      {"consentVersion", requiredFoundationDisplayName(resolution.consentVersion, "consentVersion",
                                                       kMaximumConsentVersionLength)},
      {"ticketMergePolicy", std::string(enumName(resolution.ticketMergePolicy))},
      {"mainChatQuickFixMergePolicy",
       std::string(enumName(resolution.mainChatQuickFixMergePolicy))},
      {"idempotencyKey", Callables::requiredIdempotencyKey(resolution.idempotencyKey)}};
  QCoro::Task<RivuOrganizationWorkPolicy> calling =
      callForPolicy("resolveAutomaticMergeConsent", std::move(payload),
                    "resolve-automatic-merge-consent", std::move(organizationId));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuOrganizationWorkPolicy> RivuFoundationGatewayImpl::callForPolicy(
    std::string name, Value payload, std::string operation, std::string organizationId) {
  QCoro::Task<Value> calling = call(std::move(name), std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  co_return decodedAnswer(operation, "The backend returned an incomplete work policy.", [&] {
    const Value& inner = answer.value("policy", Value());
    Value map = inner.is_object() ? inner : answer;
    map["organizationId"] = organizationId;
    return RivuOrganizationWorkPolicy::fromMap(map);
  });
}

Stream<std::vector<RivuFoundationProject>> RivuFoundationGatewayImpl::observeProjects(
    std::string organizationId) {
  const std::string accountId = currentAccountId();
  organizationId = Paths::identifier(organizationId, "organizationId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  auto source = [store, accountId, organizationId] {
    auto unhandled = [](std::exception_ptr error) {
      try {
        std::rethrow_exception(std::move(error));
      } catch (const std::exception& e) {
        qWarning("A project document could not be read: %s", e.what());
      } catch (...) {
        qWarning("A project document could not be read.");
      }
    };
    return Callables::protectStream(
        RivuFoundationProjectCatalogStream::create(accountId, store, organizationId, unhandled),
        "observe-projects");
  };
  return m_projects.observe(accountId + "/" + organizationId + "/host-work-v1", std::move(source));
}

Stream<std::vector<RivuRepository>> RivuFoundationGatewayImpl::observeRepositories(
    std::string organizationId) {
  const std::string accountId = currentAccountId();
  organizationId = Paths::identifier(organizationId, "organizationId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query(Paths::repositories(organizationId));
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
          Value map = normalizeTimestamps(document.data());
          map["id"] = document.id();
          map["organizationId"] = organizationId;
          repositories.push_back(RivuRepository::fromMap(map));
        }
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      std::stable_sort(repositories.begin(), repositories.end(), [](const auto& a, const auto& b) {
        return text::compareUtf16(a.updatedAtIso8601, b.updatedAtIso8601) > 0;
      });
      controller.add(std::move(repositories));
    };
    return Callables::protectStream(internal::relayStream(std::move(handlers)),
                                    "observe-repositories");
  };
  return m_repositories.observe(accountId + "/" + organizationId + "/repositories",
                                std::move(source));
}

Stream<std::vector<RivuProjectDrawerRow>> RivuFoundationGatewayImpl::observeProjectDrawer() {
  const std::string accountId = currentAccountId();
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query =
      Query(Paths::account(accountId).collection("projectDrawer")).orderBy("drawerOrder");
  auto source = [store, telemetry, query] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuProjectDrawerRow>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "project-drawer", "accounts/{accountId}/projectDrawer");
    };
    handlers.data = [](const QuerySnapshot& snapshot,
                       StreamController<std::vector<RivuProjectDrawerRow>>& controller) {
      std::vector<RivuProjectDrawerRow> rows;
      try {
        for (const DocumentSnapshot& document : snapshot.documents()) {
          rows.push_back(RivuProjectDrawerRow::fromMap(
              document.id(), RivuSurfaceProjectionValues::withoutTimestamps(document.data())));
        }
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      controller.add(std::move(rows));
    };
    return Callables::protectStream(internal::relayStream(std::move(handlers)),
                                    "observe-project-drawer");
  };
  return m_drawer.observe(accountId, std::move(source));
}

QCoro::Task<RivuFoundationProject> RivuFoundationGatewayImpl::createProject(
    RivuProjectCreationRequest request) {
  const std::string operation = "create-project";
  Value payload{{"organizationId", Paths::identifier(request.organizationId, "organizationId")},
                {"projectName", requiredFoundationDisplayName(request.projectName, "projectName")},
                {"ticketPrefix", requiredTicketPrefix(request.ticketPrefix)},
                {"idempotencyKey", Callables::requiredIdempotencyKey(request.idempotencyKey)}};
  QCoro::Task<Value> calling = call("createProject", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  co_return decodedAnswer(operation, "The backend returned an incomplete project.", [&] {
    const std::string organizationId = answer.value("organizationId", std::string());
    const Value project = answer.value("project", Value());
    if (organizationId.empty() || !project.is_object()) throw IncompleteAnswer{};
    RivuFoundationProject decoded =
        RivuFoundationProject::fromMap(project.value("id", std::string()), project, organizationId);
    if (decoded.id.empty()) throw IncompleteAnswer{};
    return decoded;
  });
}

namespace {

Value localRepositoryPayload(const RivuLocalRepositoryProjectRequest& request, bool attaching) {
  using Impl = RivuFoundationGatewayImpl;
  Value payload{{"organizationId", Paths::identifier(request.organizationId, "organizationId")}};
  if (attaching) payload["projectId"] = Paths::identifier(request.projectId, "projectId");
  payload["repositoryName"] =
      Impl::requiredFoundationDisplayName(request.repositoryName, "repositoryName");
  payload["repositoryStorageKey"] =
      Paths::identifier(request.repositoryStorageKey, "repositoryStorageKey");
  if (!attaching) {
    payload["projectName"] =
        Impl::requiredFoundationDisplayName(request.projectName, "projectName");
  }
  payload["projectRootPath"] = Impl::requiredRepositoryRelativePath(request.projectRootPath);
  if (!attaching) payload["ticketPrefix"] = Impl::requiredTicketPrefix(request.ticketPrefix);
  payload["defaultBranch"] = Impl::requiredFoundationDisplayName(
      request.defaultBranch, "defaultBranch", kMaximumBranchLength);
  payload["topology"] = std::string(enumName(request.topology));
  payload["idempotencyKey"] = Callables::requiredIdempotencyKey(request.idempotencyKey);
  return payload;
}

RivuRepositoryProjectCreation creationOf(const std::string& operation, const Value& answer) {
  return decodedAnswer(
      operation, "The backend returned an incomplete repository and project.", [&] {
        RivuRepositoryProjectCreation creation = RivuRepositoryProjectCreation::fromMap(answer);
        if (creation.organizationId.empty() || creation.repository.id.empty() ||
            creation.project.id.empty() ||
            creation.project.repositoryId != creation.repository.id) {
          throw Error("format_error", "Incomplete repository creation.");
        }
        return creation;
      });
}

}  // namespace

QCoro::Task<RivuRepositoryProjectCreation> RivuFoundationGatewayImpl::createLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  const std::string operation = "create-local-repository-project";
  Value payload = localRepositoryPayload(request, false);
  QCoro::Task<Value> calling = call("createLocalRepositoryProject", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  co_return creationOf(operation, answer);
}

QCoro::Task<RivuRepositoryProjectCreation> RivuFoundationGatewayImpl::attachLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  const std::string operation = "attach-local-repository-project";
  Value payload = localRepositoryPayload(request, true);
  QCoro::Task<Value> calling =
      call("attachLocalRepositoryToProject", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  co_return creationOf(operation, answer);
}

QCoro::Task<void> RivuFoundationGatewayImpl::updateProjectSettings(std::string organizationId,
                                                                   RivuProject project) {
  const std::string operation = "update-project-settings";
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(project.id, "projectId")},
                {"name", requiredFoundationDisplayName(project.name, "name")},
                {"ticketPrefix", requiredTicketPrefix(project.ticketPrefix)},
                {"subtitle", project.subtitle},
                {"description", project.description},
                {"designUrl", project.designUrl},
                {"iconKey", project.iconKey},
                {"colorKey", project.colorKey},
                {"technology", project.technology},
                {"executionMode", std::string(enumName(project.executionMode))},
                {"autoUpdatePreviews", project.autoUpdatePreviews},
                {"notificationsEnabled", project.notificationsEnabled.value_or(true)},
                {"notificationPreference", std::string(enumName(project.notificationPreference))}};
  QCoro::Task<Value> calling = call("updateProjectSettings", std::move(payload), operation);
  co_await std::move(calling);
}

QCoro::Task<void> RivuFoundationGatewayImpl::updateProjectSourcePath(std::string organizationId,
                                                                     std::string projectId,
                                                                     std::string projectRootPath) {
  const std::string operation = "update-project-source-path";
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(projectId, "projectId")},
                {"sourcePathOnly", true},
                {"projectRootPath", requiredRepositoryRelativePath(projectRootPath)}};
  QCoro::Task<Value> calling = call("updateProjectSettings", std::move(payload), operation);
  co_await std::move(calling);
}

QCoro::Task<void> RivuFoundationGatewayImpl::reconcileSurfaceProjections(std::string projectId) {
  const std::string operation = "reconcile-surface-projections";
  const std::string project = text::trim(projectId);
  std::optional<Value> cursor;
  std::set<std::string> seenPages;
  // Policy: follow the backend page by page until it reports completion; a page seen twice
  // means the repair does not advance, and stops the loop.
  while (true) {
    Value payload = Value::object();
    if (!project.empty()) payload["projectId"] = project;
    if (cursor) payload["cursor"] = *cursor;
    QCoro::Task<Value> calling = call("refreshSurfaceProjections", std::move(payload), operation);
    const Value answer = co_await std::move(calling);
    if (!answer.is_object() || answer.value("complete", Value()) != Value(false)) co_return;
    const Value next = answer.value("cursor", Value());
    if (!next.is_object()) {
      fail("unknown", operation, "Board projection repair did not advance.");
    }
    const auto textOf = [&next](const char* key) {
      const Value value = next.value(key, Value());
      return value.is_string() ? value.get<std::string>() : value.dump();
    };
    if (!seenPages.insert(textOf("stage") + "/" + textOf("after")).second) {
      fail("unknown", operation, "Board projection repair repeated a page.");
    }
    cursor = next;
  }
}

QCoro::Task<void> RivuFoundationGatewayImpl::archiveProject(std::string idempotencyKey,
                                                            std::string organizationId,
                                                            std::string projectId) {
  const std::string operation = "archive-project";
  const std::string key = Callables::checkedIdempotencyKey(idempotencyKey, operation);
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(projectId, "projectId")},
                {"idempotencyKey", key}};
  // The answer is not read.
  QCoro::Task<Value> calling = call("archiveProject", std::move(payload), operation);
  co_await std::move(calling);
}

QCoro::Task<RivuTicketDraft> RivuFoundationGatewayImpl::createTicketDraft(
    RivuTicketDraftRequest request) {
  const std::string accountId = currentAccountId();
  const std::string organizationId = Paths::identifier(request.organizationId, "organizationId");
  const std::string projectId = Paths::identifier(request.projectId, "projectId");
  const std::string title = text::trim(request.title);
  const std::string description = text::trim(request.description);
  if (title.empty() || text::utf16Length(title) > kMaximumTitleLength ||
      text::utf16Length(description) > kMaximumDescriptionLength ||
      request.requestedHostCapabilities.size() > kMaximumCapabilities) {
    draftFieldsRefused();
  }
  const std::optional<std::string> key = trimmedOptional(request.idempotencyKey);
  const CollectionReference drafts = Paths::ticketDrafts(organizationId, projectId);
  const DocumentReference document =
      key ? drafts.document(stableDraftId(*key)) : DocumentStore::newDocument(drafts);
  const std::string now = m_clock.now().toIso8601();
  Value capabilities = Value::array();
  for (std::string& capability : normalizedCapabilities(request.requestedHostCapabilities)) {
    capabilities.push_back(std::move(capability));
  }
  RivuTicketDraft draft{
      .id = document.id(),
      .organizationId = organizationId,
      .projectId = projectId,
      .title = title,
      .description = description,
      .createdByAccountId = accountId,
      .sourceConversationId = trimmedOptional(request.sourceConversationId),
      .sourceMessageId = trimmedOptional(request.sourceMessageId),
      .revision = 0,
      .needsPreview = false,
      .workTier = trimmedOptional(request.workTier),
      .idempotencyKey = key,
      .mergePolicy = request.mergePolicy,
      .requestedHostCapabilities = capabilities.get<std::vector<std::string>>(),
      .createdAtIso8601 = now,
      .updatedAtIso8601 = now,
      .requestImages = requestImagesOf(request.requestImages),
      .requestExcerpt = cutOptional(request.requestExcerpt, kMaximumRequestExcerptLength),
      .requestExcerptAuthor =
          cutOptional(request.requestExcerptAuthor, kMaximumRequestExcerptAuthorLength),
  };
  Value map = draft.toMap();
  map["state"] = "draft";
  map["updatedByAccountId"] = accountId;
  map["priority"] = 0;
  map["subjectiveDecisionCount"] = 0;
  map["modelRecommendation"] = nullptr;
  map["requestedHostCapabilities"] = capabilities;
  DocumentData data = documentDataFromValue(map);
  data["createdAt"] = BackendValue::serverTimestamp();
  data["updatedAt"] = BackendValue::serverTimestamp();

  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  const std::string operation = "create-ticket-draft";
  if (!key) {
    auto write = [store, document, data] { return store->set(document, data); };
    QCoro::Task<void> writing = Callables::protectFuture(operation, std::move(write));
    co_await std::move(writing);
    co_return draft;
  }
  auto stored = std::make_shared<std::optional<RivuTicketDraft>>();
  const DocumentReference ticket = Paths::tickets(organizationId, projectId).document(draft.id);
  TransactionBody body = [document, ticket, data, stored, organizationId, projectId](
                             std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    stored->reset();
    const DocumentSnapshot existingDraft = co_await transaction->get(document);
    const DocumentSnapshot acceptedTicket = co_await transaction->get(ticket);
    if (acceptedTicket.exists()) co_return;
    if (existingDraft.exists()) {
      Value found = normalizeTimestamps(existingDraft.data());
      found["id"] = document.id();
      found["organizationId"] = organizationId;
      found["projectId"] = projectId;
      *stored = RivuTicketDraft::fromMap(found);
      co_return;
    }
    transaction->set(document, data);
  };
  auto transact = [store, body] { return store->runTransaction(body); };
  QCoro::Task<void> transacting = Callables::protectFuture(operation, std::move(transact));
  co_await std::move(transacting);
  co_return stored->has_value() ? **stored : draft;
}

QCoro::Task<RivuTicketDraft> RivuFoundationGatewayImpl::updateTicketDraft(RivuTicketDraft draft) {
  const std::string operation = "update-ticket-draft";
  const std::string accountId = currentAccountId();
  const std::string organizationId = Paths::identifier(draft.organizationId, "organizationId");
  const std::string projectId = Paths::identifier(draft.projectId, "projectId");
  const std::string draftId = Paths::identifier(draft.id, "draftId");
  const std::string title = text::trim(draft.title);
  const std::string description = text::trim(draft.description);
  const std::vector<std::string> given =
      draft.requestedHostCapabilities.value_or(std::vector<std::string>{});
  if (title.empty() || text::utf16Length(title) > kMaximumTitleLength ||
      text::utf16Length(description) > kMaximumDescriptionLength ||
      given.size() > kMaximumCapabilities) {
    draftFieldsRefused();
  }
  if (draft.createdByAccountId != accountId) {
    fail("permission-denied", operation, "Only the draft creator may update this draft.");
  }
  const std::int64_t revision = draft.revision.value_or(0);
  RivuTicketDraft updated = draft;
  updated.title = title;
  updated.description = description;
  updated.updatedAtIso8601 = m_clock.now().toIso8601();
  updated.revision = revision + 1;
  updated.needsPreview = draft.needsPreview.value_or(false);
  updated.mergePolicy = draft.mergePolicy.value_or(RivuMergePolicy::review);
  updated.requestedHostCapabilities = normalizedCapabilities(given);

  const Value map = updated.toMap();
  FieldUpdates updates;
  for (const char* key :
       {"title", "description", "revision", "sourceMessageId", "needsPreview", "agentBackend",
        "workTier", "reasoningLevel", "mergePolicy", "requestedHostCapabilities", "requestImages",
        "requestExcerpt", "requestExcerptAuthor", "updatedAtIso8601"}) {
    updates.emplace_back(FieldPath({key}), fromValue(map.value(key, Value())));
  }
  updates.emplace_back(FieldPath({"updatedByAccountId"}), BackendValue(accountId));
  updates.emplace_back(FieldPath({"updatedAt"}), BackendValue::serverTimestamp());

  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  const DocumentReference document =
      Paths::ticketDrafts(organizationId, projectId).document(draftId);
  TransactionBody body = [document, updates, revision, operation](
                             std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    const DocumentSnapshot stored = co_await transaction->get(document);
    if (!stored.exists()) fail("not-found", operation, "The ticket draft no longer exists.");
    const Value current = toValue(stored.data());
    if (current.value("state", Value()) != Value("draft")) {
      fail("failed-precondition", operation, "This proposal was already accepted or dismissed.");
    }
    const Value storedRevision = current.value("revision", Value(0));
    const std::int64_t before =
        storedRevision.is_number() ? static_cast<std::int64_t>(storedRevision.get<double>()) : 0;
    if (before != revision) {
      fail("aborted", operation, "The ticket draft changed before this update.");
    }
    transaction->update(document, updates);
  };
  auto transact = [store, body] { return store->runTransaction(body); };
  QCoro::Task<void> transacting = Callables::protectFuture(operation, std::move(transact));
  co_await std::move(transacting);
  co_return updated;
}

QCoro::Task<RivuTicketAcceptance> RivuFoundationGatewayImpl::acceptTicketDraft(
    RivuTicketDraftAcceptance acceptance) {
  const std::string operation = "accept-ticket-draft";
  if (acceptance.initialState != RivuTicketLifecycle::planned &&
      acceptance.initialState != RivuTicketLifecycle::queued &&
      acceptance.initialState != RivuTicketLifecycle::active) {
    fail("invalid-argument", operation, "A draft may be accepted into planned, queued, or active.");
  }
  const std::string key = Callables::checkedIdempotencyKey(acceptance.idempotencyKey, operation);
  Value payload{{"organizationId", Paths::identifier(acceptance.organizationId, "organizationId")},
                {"projectId", Paths::identifier(acceptance.projectId, "projectId")},
                {"draftId", Paths::identifier(acceptance.draftId, "draftId")},
                {"initialState", std::string(enumName(acceptance.initialState))},
                {"idempotencyKey", key},
                {"edits", acceptance.edits}};
  QCoro::Task<Value> calling = call("acceptTicketDraft", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  co_return decodedAnswer(operation, "Ticket acceptance returned an incomplete result.", [&] {
    RivuTicketAcceptance accepted = RivuTicketAcceptance::fromMap(answer);
    if (accepted.ticketId.empty() || accepted.number <= 0) throw IncompleteAnswer{};
    return accepted;
  });
}

QCoro::Task<RivuPlanProposalStatus> RivuFoundationGatewayImpl::discardTicketDraft(
    std::string draftId, std::string organizationId, std::string projectId) {
  const std::string operation = "discard-ticket-draft";
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(projectId, "projectId")},
                {"draftId", Paths::identifier(draftId, "draftId")}};
  QCoro::Task<Value> calling = call("discardTicketDraft", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  const Value status = answer.value("status", Value());
  if (status == "accepted") co_return RivuPlanProposalStatus::accepted;
  if (status == "dismissed") co_return RivuPlanProposalStatus::rejected;
  fail("data-loss", operation, "Ticket proposal dismissal returned no status.");
}

QCoro::Task<RivuTicketRunTransition> RivuFoundationGatewayImpl::queueTicket(
    std::string idempotencyKey, std::string organizationId, std::string projectId,
    bool startImmediately, std::string ticketId) {
  const std::string operation = "queue-ticket";
  const std::string key = Callables::checkedIdempotencyKey(idempotencyKey, operation);
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(projectId, "projectId")},
                {"ticketId", Paths::identifier(ticketId, "ticketId")},
                {"startImmediately", startImmediately},
                {"queueStateVersion", 2},
                {"idempotencyKey", key}};
  QCoro::Task<Value> calling = call("queueTicket", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  co_return decodedAnswer(operation, "Ticket queueing returned an incomplete result.", [&] {
    RivuTicketRunTransition transition = RivuTicketRunTransition::fromMap(answer);
    const bool stateFits = transition.state == RivuTicketLifecycle::queued ||
                           (startImmediately && (transition.state == RivuTicketLifecycle::active ||
                                                 transition.state == RivuTicketLifecycle::planned ||
                                                 transition.state == RivuTicketLifecycle::errors));
    if (transition.ticketId.empty() || transition.runId.empty() || transition.attempt < 1 ||
        !stateFits) {
      throw IncompleteAnswer{};
    }
    return transition;
  });
}

QCoro::Task<void> RivuFoundationGatewayImpl::reorderTicket(RivuTicketReorder reorder) {
  const std::string operation = "reorder-ticket";
  const std::string key = Callables::checkedIdempotencyKey(reorder.idempotencyKey, operation);
  Value payload{{"organizationId", Paths::identifier(reorder.organizationId, "organizationId")},
                {"projectId", Paths::identifier(reorder.projectId, "projectId")},
                {"ticketId", Paths::identifier(reorder.ticketId, "ticketId")}};
  if (reorder.beforeTicketId) {
    payload["beforeTicketId"] = Paths::identifier(*reorder.beforeTicketId, "beforeTicketId");
  }
  if (reorder.afterTicketId) {
    payload["afterTicketId"] = Paths::identifier(*reorder.afterTicketId, "afterTicketId");
  }
  payload["idempotencyKey"] = key;
  QCoro::Task<Value> calling = call("reorderTickets", std::move(payload), operation);
  co_await std::move(calling);
}

QCoro::Task<void> RivuFoundationGatewayImpl::archiveTicket(std::string idempotencyKey,
                                                           std::string organizationId,
                                                           std::string projectId,
                                                           std::string ticketId) {
  const std::string operation = "archive-ticket";
  const std::string key = Callables::checkedIdempotencyKey(idempotencyKey, operation);
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(projectId, "projectId")},
                {"ticketId", Paths::identifier(ticketId, "ticketId")},
                {"idempotencyKey", key}};
  QCoro::Task<Value> calling = call("archiveTicket", std::move(payload), operation);
  co_await std::move(calling);
}

QCoro::Task<RivuTicket> RivuFoundationGatewayImpl::updateTicketDetails(std::string idempotencyKey,
                                                                       std::string organizationId,
                                                                       RivuTicket ticket) {
  const std::string operation = "update-ticket-details";
  const std::string key = Callables::checkedIdempotencyKey(idempotencyKey, operation);
  const std::optional<std::string> agentBackend = trimmedOptional(ticket.agentBackend);
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(ticket.projectId, "projectId")},
                {"ticketId", Paths::identifier(ticket.id, "ticketId")},
                {"title", text::trim(ticket.title)},
                {"description", text::trim(ticket.description)},
                {"needsPreview", ticket.needsPreview},
                {"workTier", ticket.resolvedWorkerModel()},
                {"reasoningLevel", ticket.resolvedWorkerReasoningEffort()},
                {"agentBackend", agentBackend ? Value(*agentBackend) : Value(nullptr)},
                {"idempotencyKey", key}};
  QCoro::Task<Value> calling = call("updateTicketDetails", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  if (answer.value("ticketId", Value()) != Value(ticket.id) ||
      answer.value("projectId", Value()) != Value(ticket.projectId)) {
    fail("data-loss", operation, "Ticket editing returned the wrong ticket identity.");
  }
  const auto textOr = [&answer](const char* field, const std::string& fallback) {
    const auto it = answer.find(field);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  RivuTicket updated = ticket;
  updated.title = textOr("title", ticket.title);
  updated.description = textOr("description", ticket.description);
  if (const auto it = answer.find("needsPreview"); it != answer.end() && it->is_boolean()) {
    updated.needsPreview = it->get<bool>();
  }
  if (const auto it = answer.find("workTier"); it != answer.end() && it->is_string()) {
    updated.workerModel = it->get<std::string>();
  }
  if (const auto it = answer.find("reasoningLevel"); it != answer.end() && it->is_string()) {
    updated.workerReasoningEffort = it->get<std::string>();
  }
  updated.updatedAtIso8601 = textOr("updatedAtIso8601", ticket.updatedAtIso8601);
  const auto backend = answer.find("agentBackend");
  updated.agentBackend = backend != answer.end() && backend->is_string()
                             ? std::optional(backend->get<std::string>())
                             : std::nullopt;
  co_return updated;
}

QCoro::Task<std::optional<RivuFoundationTicket>> RivuFoundationGatewayImpl::readTicket(
    std::string organizationId, std::string projectId, std::string ticketId) {
  const std::string operation = "read-ticket";
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  const DocumentReference document =
      Paths::tickets(organizationId, projectId).document(Paths::identifier(ticketId, "ticketId"));
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  auto read = [store, document] { return store->get(document, Source::Server); };
  QCoro::Task<DocumentSnapshot> reading = Callables::protectFuture(operation, std::move(read));
  const DocumentSnapshot snapshot = co_await std::move(reading);
  if (!snapshot.exists()) co_return std::nullopt;
  co_return RivuFoundationTicket::fromMap(snapshot.id(), normalizeTimestamps(snapshot.data()),
                                          organizationId, projectId);
}

QCoro::Task<std::vector<RivuTicketBoardEntry>> RivuFoundationGatewayImpl::readTicketBoardEntries(
    std::string organizationId, std::string projectId, std::vector<std::string> ticketIds) {
  const std::string operation = "read-ticket-board-entries";
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  if (ticketIds.empty()) co_return {};
  if (ticketIds.size() > kBoardPageSize) {
    fail("unknown", operation, "Invalid argument (ticketIds): " + std::to_string(ticketIds.size()));
  }
  BackendValue::List ids;
  for (const std::string& id : ticketIds) ids.emplace_back(Paths::identifier(id, "ticketId"));
  const CollectionReference cards =
      Paths::project(organizationId, projectId).collection("boardCards");
  Query query = Query(cards).where(FieldPath::documentId(), FilterOperator::In, BackendValue(ids));
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_backend->services().documents, m_telemetry, std::move(query), "board-changed-cards",
      std::string(kBoardCardsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  std::vector<RivuTicketBoardEntry> entries;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    entries.push_back(entryOf(document, organizationId, projectId));
  }
  co_return entries;
}

QCoro::Task<RivuTicketBoardWindow> RivuFoundationGatewayImpl::loadTicketBoardPage(
    std::optional<std::string> afterBoardOrder, std::string organizationId, std::string projectId,
    RivuTicketBoardSection section) {
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  std::string cursor = afterBoardOrder ? text::trim(*afterBoardOrder) : std::string();
  if (cursor.empty()) cursor = RivuSurfaceProjectionValues::sectionStart(section);
  const CollectionReference cards =
      Paths::project(organizationId, projectId).collection("boardCards");
  Query query =
      Query(cards)
          .where("section", FilterOperator::Equal, BackendValue(std::string(enumName(section))))
          .orderBy("boardOrder")
          .startAfter({BackendValue(cursor)})
          .limit(static_cast<int>(kBoardPageSize));
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_backend->services().documents, m_telemetry, std::move(query), "board-cards-page",
      std::string(kBoardCardsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  RivuTicketBoardWindow window{.section = section,
                               .changes = {},
                               .lastBoardOrder = {},
                               .reachedEnd = snapshot.size() < kBoardPageSize};
  for (const DocumentSnapshot& document : snapshot.documents()) {
    window.changes.push_back(
        RivuTicketBoardChange{document.id(), entryOf(document, organizationId, projectId)});
    window.lastBoardOrder = window.changes.back().entry.boardOrder;
  }
  co_return window;
}

Stream<RivuTicketBoardEvents> RivuFoundationGatewayImpl::observeTicketBoardEvents(
    std::string organizationId, std::string projectId) {
  const std::string operation = "observe-ticket-board-events";
  const std::string accountId = currentAccountId();
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query = Query(Paths::project(organizationId, projectId).collection("boardEvents"))
                          .limit(RivuSurfaceProjectionValues::kEventWindow);
  auto source = [store, telemetry, query, operation] {
    internal::StreamRelayHandlers<QuerySnapshot, RivuTicketBoardEvents> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(store, telemetry, query, "board-events",
                                                           std::string(kBoardEventsPattern), true);
    };
    handlers.data = [](const QuerySnapshot& snapshot,
                       StreamController<RivuTicketBoardEvents>& controller) {
      RivuTicketBoardEvents events{.events = {}, .fromCache = snapshot.metadata().fromCache};
      try {
        for (const DocumentSnapshot& document : snapshot.documents()) {
          events.events.push_back(RivuTicketBoardEvent::fromMap(toValue(document.data())));
        }
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      std::stable_sort(events.events.begin(), events.events.end(),
                       [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
      controller.add(std::move(events));
    };
    return Callables::protectStream(internal::relayStream(std::move(handlers)), operation);
  };
  // No linger: the board's event source stops as soon as the board stops listening.
  return m_boardEvents.observe(accountId + "/" + organizationId + "/" + projectId,
                               std::move(source), Duration::zero());
}

Stream<std::vector<RivuFoundationHostWork>> RivuFoundationGatewayImpl::observeHostWork(
    std::string organizationId, std::string projectId) {
  const std::string operation = "observe-host-work";
  const std::string accountId = currentAccountId();
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query = Query(Paths::project(organizationId, projectId).collection("hostWork"));
  auto source = [store, telemetry, query, operation, organizationId, projectId] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuFoundationHostWork>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "host-current-work", std::string(kHostWorkPattern), true);
    };
    handlers.data = [organizationId, projectId](
                        const QuerySnapshot& snapshot,
                        StreamController<std::vector<RivuFoundationHostWork>>& controller) {
      // Only what the server confirmed is work a host may take.
      if (snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) {
        controller.add({});
        return;
      }
      std::vector<RivuFoundationHostWork> work;
      for (const DocumentSnapshot& document : snapshot.documents()) {
        const Value entry = toValue(document.data());
        const Value ticket = entry.value("ticket", Value());
        const Value run = entry.value("run", Value());
        if (entry.value("version", Value()) != Value(1) || !ticket.is_object() ||
            !run.is_object()) {
          controller.addError(std::make_exception_ptr(RivuFoundationException(
              "data-loss", "host-current-work", "The host work projection is invalid.")));
          return;
        }
        RivuFoundationHostWork item{.ticket = RivuFoundationTicket::fromMap(
                                        document.id(), ticket, organizationId, projectId),
                                    .run = RivuRun::fromMap(run)};
        if (item.ticket.currentRunId != std::optional(item.run.id) ||
            item.run.ticketId != document.id() || item.run.projectId != projectId ||
            item.run.organizationId != organizationId) {
          controller.addError(std::make_exception_ptr(
              RivuFoundationException("data-loss", "host-current-work",
                                      "The host work projection names a different execution.")));
          return;
        }
        work.push_back(std::move(item));
      }
      controller.add(std::move(work));
    };
    return Callables::protectStream(internal::relayStream(std::move(handlers)), operation);
  };
  return m_hostWork.observe(accountId + "/" + organizationId + "/" + projectId, std::move(source),
                            Duration::zero(), true);
}

QCoro::Task<RivuTicketSearchPage> RivuFoundationGatewayImpl::searchTickets(
    RivuTicketSearchRequest request) {
  const std::string operation = "search-tickets";
  const std::string organizationId = Paths::identifier(request.organizationId, "organizationId");
  const std::string projectId = Paths::identifier(request.projectId, "projectId");
  // The search's own refusals reach the caller through the failure boundary.
  const auto refuse = [&operation](const char* message) {
    std::rethrow_exception(Callables::exceptionFor(
        std::make_exception_ptr(Error("invalid_argument", message)), operation));
  };
  if (request.afterTicketId.has_value() != request.afterUpdatedAtIso8601.has_value()) {
    refuse("Both ticket page cursor fields are required.");
  }
  const text::Regex wordRule("[\\p{L}\\p{N}]+");
  std::vector<std::string> words;
  bool tooLong = false;
  for (const text::Regex::Match& match : wordRule.allMatches(text::toLower(request.query))) {
    const std::string word = match.groups.front().value_or("");
    if (word.empty() || std::find(words.begin(), words.end(), word) != words.end()) continue;
    tooLong = tooLong || text::utf16Length(word) > kMaximumSearchWordLength;
    words.push_back(word);
  }
  if (words.size() > kMaximumSearchWords || tooLong ||
      (words.empty() && !text::isBlank(request.query))) {
    refuse("Search requires 1–10 whole words of at most 80 characters.");
  }
  const int limit = std::clamp(request.limit, 1, kMaximumSearchLimit);
  Query query = Query(Paths::project(organizationId, projectId).collection("boardCards"));
  if (!words.empty()) {
    BackendValue::List terms(words.begin(), words.end());
    query = query.where("searchTerms", FilterOperator::ArrayContainsAny, BackendValue(terms));
  }
  query = query.orderBy("searchUpdatedAtIso8601", Direction::Descending)
              .orderBy(FieldPath::documentId());
  if (request.afterTicketId) {
    query = query.startAfter(
        {BackendValue(*request.afterUpdatedAtIso8601),
         BackendValue(Paths::identifier(*request.afterTicketId, "afterTicketId"))});
  }
  query = query.limit(limit + 1);
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_backend->services().documents, m_telemetry, std::move(query), "ticket-history-search",
      std::string(kBoardCardsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  RivuTicketSearchPage page;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    if (static_cast<int>(page.tickets.size()) == limit) {
      page.hasMore = true;
      break;
    }
    page.tickets.push_back(RivuFoundationTicket::fromMap(
        document.id(), normalizeTimestamps(document.data()), organizationId, projectId));
    page.afterTicketId = document.id();
    const auto updated = document.data().find("searchUpdatedAtIso8601");
    page.afterUpdatedAtIso8601 =
        updated != document.data().end() && updated->second.kind() == BackendValue::Kind::String
            ? updated->second.asString()
            : std::string();
  }
  co_return page;
}

}  // namespace trevix
