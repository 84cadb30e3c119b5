// The durable messages of a conversation read directly: the newest page live, older pages
// behind a cursor, and one message by id.

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/api/query_snapshot.h"
#include "base/clock.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/stream_relay_p.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kPageOperation = "project-conversation-page";
constexpr std::string_view kMessagesPattern =
    "organizations/{organizationId}/projects/{projectId}/conversations/{conversationId}/messages";
constexpr std::string_view kMainChat = "project";

bool validLimit(int limit) {
  return limit >= 1 && limit <= RivuProjectConversationGatewayImpl::kMaximumPageSize;
}

RivuFoundationException pageSizeError() {
  return RivuFoundationException("invalid-argument", std::string(kPageOperation),
                                 "Project chat pages may contain 1 to 100 messages.");
}

// Newest first: by creation time, then by document id.
Query newestFirst(const CollectionReference& messages) {
  return Query(messages)
      .orderBy("createdAt", Direction::Descending)
      .orderBy(FieldPath::documentId(), Direction::Descending);
}

RivuProjectConversationMessage messageOf(DocumentData data, const std::string& id,
                                         std::string_view conversationId,
                                         std::string_view organizationId,
                                         std::string_view projectId) {
  data["id"] = BackendValue(id);
  data["organizationId"] = BackendValue(std::string(organizationId));
  data["projectId"] = BackendValue(std::string(projectId));
  data["conversationId"] = BackendValue(std::string(conversationId));
  return RivuProjectConversationMessage::fromMap(
      toValue(RivuProjectConversationGatewayImpl::normalizeTimestamps(std::move(data))));
}

}  // namespace

std::vector<RivuProjectConversationMessage>
RivuProjectConversationGatewayImpl::messagesFromDocuments(
    std::string_view conversationId, const std::vector<DocumentSnapshot>& documents,
    std::string_view organizationId, std::string_view projectId) {
  std::vector<RivuProjectConversationMessage> messages;
  messages.reserve(documents.size());
  for (const DocumentSnapshot& document : documents) {
    DocumentData data = document.data();
    // For message records the server's time always wins over a stored text.
    if (const auto createdAt = data.find("createdAt");
        createdAt != data.end() && createdAt->second.kind() == BackendValue::Kind::Timestamp) {
      data["createdAtIso8601"] = BackendValue(createdAt->second.asTimestamp().toIso8601());
    }
    messages.push_back(
        messageOf(std::move(data), document.id(), conversationId, organizationId, projectId));
  }
  std::reverse(messages.begin(), messages.end());
  return messages;
}

Stream<std::vector<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::observeLatestMessages(std::string_view conversationId,
                                                          int limit,
                                                          std::string_view organizationId,
                                                          std::string_view projectId) const {
  (void)conversationId;  // only the Main Chat is paged this way
  if (!validLimit(limit)) throw pageSizeError();
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const Query query = newestFirst(messagesReference(kMainChat, organization, project)).limit(limit);
  internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuProjectConversationMessage>>
      handlers;
  handlers.open = [documents = m_backend->services().documents, telemetry = m_registries->telemetry,
                   query] {
    return RivuMeasuredFirestoreQuery::measuredSnapshots(documents, telemetry, query,
                                                         "project-conversation-messages",
                                                         std::string(kMessagesPattern));
  };
  handlers.data = [organization, project](
                      const QuerySnapshot& snapshot,
                      StreamController<std::vector<RivuProjectConversationMessage>>& out) {
    try {
      out.add(messagesFromDocuments(kMainChat, snapshot.documents(), organization, project));
    } catch (...) {
      out.addError(std::current_exception());
    }
  };
  return protectStream("observe-project-conversation-messages",
                       internal::relayStream(std::move(handlers)));
}

QCoro::Task<RivuProjectConversationMessagePage>
RivuProjectConversationGatewayImpl::loadOlderMessages(std::string conversationId,
                                                      RivuProjectConversationCursor cursor,
                                                      int limit, std::string organizationId,
                                                      std::string projectId) const {
  (void)conversationId;
  if (!validLimit(limit)) throw pageSizeError();
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const std::string after = RivuFoundationPaths::identifier(cursor.messageId, "messageId");
  const Query query = newestFirst(messagesReference(kMainChat, organization, project))
                          .startAfter({BackendValue(cursor.createdAt), BackendValue(after)})
                          .limit(limit + 1);
  const std::shared_ptr<DocumentStore> documents = m_backend->services().documents;
  std::exception_ptr failed;
  std::optional<QuerySnapshot> snapshot;
  try {
    QCoro::Task<QuerySnapshot> reading = documents->get(query, Source::Default);
    snapshot = co_await std::move(reading);
  } catch (const BackendError& error) {
    failed = projectConversationError(error.code(), "load-older-project-conversation-messages",
                                      std::nullopt, std::current_exception());
  }
  if (failed) std::rethrow_exception(failed);
  std::vector<DocumentSnapshot> page = snapshot->documents();
  const bool hasMore = page.size() > static_cast<std::size_t>(limit);
  if (hasMore) page.erase(page.begin() + limit, page.end());
  RivuProjectConversationMessagePage result{
      .messages = messagesFromDocuments(kMainChat, page, organization, project),
      .hasMore = hasMore};
  if (!result.messages.empty()) cursorFor(result.messages.front());
  co_return result;
}

RivuProjectConversationCursor RivuProjectConversationGatewayImpl::cursorFor(
    const RivuProjectConversationMessage& message) {
  const std::optional<Instant> createdAt = parseIso8601(message.createdAtIso8601);
  if (message.createdAtIso8601.empty() || !createdAt) {
    throw RivuFoundationException("data-loss", "project-conversation-cursor",
                                  "This message cannot be used to load earlier history.");
  }
  return RivuProjectConversationCursor{.createdAt = *createdAt, .messageId = message.id};
}

QCoro::Task<std::optional<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::readMessage(std::string conversationId, std::string messageId,
                                                std::string organizationId, std::string projectId,
                                                bool waitForPersistence) const {
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const std::string conversation =
      RivuFoundationPaths::identifier(conversationId, "conversationId");
  const DocumentReference reference =
      messagesReference(conversation, organization, project)
          .document(RivuFoundationPaths::identifier(messageId, "messageId"));
  const std::shared_ptr<DocumentStore> documents = m_backend->services().documents;
  std::optional<DocumentSnapshot> snapshot;
  if (!waitForPersistence) {
    QCoro::Task<DocumentSnapshot> reading = documents->get(reference, Source::Server);
    snapshot = co_await std::move(reading);
  } else {
    const std::shared_ptr<RivuProjectConversationRegistries> registries = m_registries;
    Stream<DocumentSnapshot> snapshots =
        documents->snapshots(reference, ListenOptions{.includeMetadataChanges = true});
    std::function<bool(const DocumentSnapshot&)> confirmed = [](const DocumentSnapshot& s) {
      return s.exists() && !s.metadata().fromCache && !s.metadata().hasPendingWrites;
    };
    QCoro::Task<DocumentSnapshot> waiting =
        snapshots.firstWhere(std::move(confirmed), registries->clock, kPersistenceTimeout);
    snapshot = co_await std::move(waiting);
  }
  if (!snapshot->exists()) co_return std::nullopt;
  co_return messageOf(snapshot->data(), snapshot->id(), conversation, organization, project);
}

}  // namespace trevix
