/*
 * Serves pages of a conversation's feed from the realtime tree and drives the backfill that fills
 * it. A page starts as a window snapshot, is decoded and trimmed by pageOf(), and then passes
 * through an AccountBinding, which adds the connection state and ends the stream when the account
 * changes. Nothing is subscribed until the returned stream gets a listener. Preparation is
 * separate: it repeats a callable with the cursor from each answer until the backend reports
 * completion, and callers with the same account and feed share one run.
 */
#include "gateway/conversation/rivu_conversation_feed_gateway.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/contract/conversation_callables.h"
#include "backend/contract/failure_codes.h"
#include "base/async/post.h"
#include "base/text.h"
#include "gateway/conversation/realtime_list_p.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_realtime_child_window.h"
#include "gateway/core/stream_relay_p.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr std::string_view kOperation = "conversation-feed";
// Mirrors the path that entriesReference() builds below the root, with placeholders for the ids.
// The window receives it together with the telemetry, so the two paths have to change together.
constexpr std::string_view kPattern =
    "conversation_feed/{organizationId}/{projectId}/{conversationId}/entries";

[[noreturn]] void throwUnfinishedFeed(std::exception_ptr cause = nullptr) {
  throw RivuFoundationException(std::string(backend_code::kDataLoss), "prepare-conversation-feed",
                                "The conversation history could not finish loading.",
                                std::move(cause));
}

// An answer that is no map is a backfill that cannot go on; every other failure is raised at the
// boundary under the preparation.
internal::FailureTranslation conversationFeedFailures() {
  return [](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const FieldReadError&) {
      // Throwing and catching at once turns the new exception into the exception_ptr a translation
      // must return, with the original failure kept as its cause.
      try {
        throwUnfinishedFeed(failure);
      } catch (...) {
        return std::current_exception();
      }
    } catch (...) {
    }
    return RivuFailures::atBoundary(failure, "prepare-conversation-feed");
  };
}

// The ids are joined into a path with "/", so one that contained a slash would address a different
// level of the tree. " p1 " gives "p1"; "a/b" is refused.
std::string feedIdentifier(std::string_view value) {
  const std::string trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.find_first_of(".#$[]/") != std::string::npos) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kOperation), "The conversation identity is invalid.");
  }
  return trimmed;
}

// Breaks ties between entries with equal sort keys. The result refers into the entry, so it must
// not outlive it.
const std::string& positionKey(const RivuConversationFeedEntry& entry) {
  return entry.entryKey ? *entry.entryKey : entry.id;
}

// A page stream that holds only what it listens to and ends with the account that opened it.
struct AccountBinding : std::enable_shared_from_this<AccountBinding> {
  std::shared_ptr<Authentication> authentication;
  std::shared_ptr<RealtimeDatabase> realtime;
  std::string accountId;
  // Opened by start(): a page stream never listened to would stay allocated.
  std::function<Stream<RivuConversationFeedPage>()> openPages;
  StreamController<RivuConversationFeedPage> controller{StreamKind::SingleListener};
  std::optional<StreamSubscription> pageSubscription;
  std::optional<StreamSubscription> authSubscription;
  std::unique_ptr<ListenerRegistration> connection;
  // The last page from the window, kept so that a change of connection can send it again without
  // waiting for new data.
  std::optional<RivuConversationFeedPage> latest;
  // Starts as false, so pages that arrive before the first connection snapshot are marked as not
  // connected.
  bool connected = false;
  bool finished = false;

  // Compares trimmed uids, because accountId was trimmed when the stream was made. Signing out
  // counts as a change.
  bool accountChanged() const {
    const std::optional<AuthUser> user = authentication->currentUser();
    return !user || text::trim(user->uid) != accountId;
  }

  // Runs when the stream gets its listener, which may be long after it was made, so the account is
  // checked again before anything is opened.
  void start() {
    if (accountChanged()) {
      finish();
      return;
    }
    // The binding owns the subscriptions and they own these callbacks. Strong pointers here would
    // form a cycle that keeps the binding alive.
    const std::weak_ptr<AccountBinding> weak = weak_from_this();
    pageSubscription = openPages().listen(
        [weak](const RivuConversationFeedPage& page) {
          if (auto self = weak.lock()) {
            self->latest = page;
            self->emit();
          }
        },
        [weak](std::exception_ptr error) {
          if (auto self = weak.lock()) self->fail(error, "observe-conversation-feed");
        },
        [weak] {
          if (auto self = weak.lock()) self->finish();
        });
    authSubscription = authentication->authStateChanges().listen(
        [weak](const std::optional<AuthUser>& user) {
          auto self = weak.lock();
          if (self && (!user || text::trim(user->uid) != self->accountId)) self->finish();
        },
        [weak](std::exception_ptr error) {
          if (auto self = weak.lock()) self->fail(error, "observe-conversation-feed");
        });
    connection = realtime->listenValue(
        RealtimeQuery(RealtimeReference(realtime_path::kConnectionState)),
        [weak](const RealtimeSnapshot& snapshot) {
          auto self = weak.lock();
          if (!self) return;
          const BackendValue value = snapshot.value();
          // A value that is not a boolean, such as a missing one, is read as disconnected.
          const bool now = value.kind() == BackendValue::Kind::Boolean && value.asBool();
          // Without this check an unchanged state would send the same page again.
          if (now == self->connected) return;
          self->connected = now;
          self->emit();
        },
        [weak](const BackendError& error) {
          auto self = weak.lock();
          if (!self) return;
          // Listeners first get the last page marked as disconnected, then the error. With no page
          // yet, emit() sends nothing and only the error arrives.
          self->connected = false;
          self->emit();
          self->fail(std::make_exception_ptr(error), "observe-conversation-connection");
        });
  }

  // Reports the error and leaves the stream open, so later pages can still follow. Ending it is
  // left to finish().
  void fail(const std::exception_ptr& error, const std::string& operation) {
    if (finished) return;
    controller.addError(RivuFailures::atBoundary(error, operation));
  }

  void emit() {
    if (finished || !latest) return;
    // Checked again for each page, since a page may arrive before the authentication stream has
    // reported the change. The new account must not receive the old one's entries.
    if (accountChanged()) {
      finish();
      return;
    }
    // The flag is set on a copy, so latest stays as the window delivered it and can be sent again.
    RivuConversationFeedPage page = *latest;
    page.isConnected = connected;
    controller.add(std::move(page));
  }

  // Also works before start() has opened anything, as absent subscriptions are skipped and
  // resetting an empty registration does nothing.
  void stop() {
    if (pageSubscription) pageSubscription->cancel();
    if (authSubscription) authSubscription->cancel();
    connection.reset();
  }

  void finish() {
    if (finished) return;
    // Set before the subscriptions and the controller are closed, so that a callback fired by
    // those steps finds the stream finished and does not run this again.
    finished = true;
    stop();
    if (!controller.isClosed()) controller.close();
    release();
  }

  // The hooks hold the binding until it ends; it goes after this event, so that no controller is
  // destroyed inside its own delivery.
  void release() {
    // The listen hook holds the binding that owns the controller. Clearing it breaks that cycle.
    controller.setOnListen({});
    controller.setOnCancel({});
    post([keep = shared_from_this()] {});
  }
};

Stream<RivuConversationFeedPage> boundToAccount(
    std::shared_ptr<Authentication> authentication, std::shared_ptr<RealtimeDatabase> realtime,
    std::string accountId, std::function<Stream<RivuConversationFeedPage>()> openPages) {
  auto binding = std::make_shared<AccountBinding>();
  binding->authentication = std::move(authentication);
  binding->realtime = std::move(realtime);
  binding->accountId = std::move(accountId);
  binding->openPages = std::move(openPages);
  const std::weak_ptr<AccountBinding> weak = binding;
  // This strong capture is what keeps the binding alive after this function returns; the cancel
  // hook below needs only a weak one.
  binding->controller.setOnListen([binding] { binding->start(); });
  binding->controller.setOnCancel([weak] {
    if (auto self = weak.lock()) {
      // Cancelling follows the steps of finish() but does not close the controller, as its one
      // listener has already left.
      self->finished = true;
      self->stop();
      self->release();
    }
  });
  return binding->controller.stream();
}

}  // namespace

RivuConversationFeedGateway::RivuConversationFeedGateway(
    std::shared_ptr<Backend> backend, std::shared_ptr<RivuReadTelemetry> telemetry)
    : m_backend(std::move(backend)), m_telemetry(std::move(telemetry)) {}

RivuConversationFeedGateway::~RivuConversationFeedGateway() = default;

std::string RivuConversationFeedGateway::signedInAccount() const {
  const std::optional<AuthUser> user = m_backend->authentication().currentUser();
  std::string uid = user ? text::trim(user->uid) : std::string();
  if (uid.empty()) {
    throw RivuFoundationException(std::string(backend_code::kUnauthenticated),
                                  std::string(kOperation), "Sign in to use project chat.");
  }
  return uid;
}

RealtimeReference RivuConversationFeedGateway::entriesReference(std::string_view conversationId,
                                                                std::string_view organizationId,
                                                                std::string_view projectId) const {
  // Called for its exception alone, so a signed-out caller is told to sign in before any
  // identifier is judged.
  signedInAccount();
  return RealtimeReference(std::string(RivuFoundationPaths::kRoot) + "/conversation_feed/" +
                           feedIdentifier(organizationId) + "/" + feedIdentifier(projectId) + "/" +
                           feedIdentifier(conversationId) + "/entries");
}

RivuConversationFeedPage RivuConversationFeedGateway::pageOf(
    const RivuRealtimeChildWindowSnapshot& snapshot) {
  std::vector<RivuConversationFeedEntry> entries;
  for (const auto& [key, value] : snapshot.children.items()) {
    if (!value.is_object()) continue;
    // The snapshot is read-only, so the attachments are rebuilt in a copy. {"0": a, "1": b}
    // becomes [a, b], while a map with a gap, such as "0" and "2", stays a map.
    Value map = value;
    if (const auto attachments = map.find("attachments"); attachments != map.end()) {
      *attachments = internal::realtimeList(*attachments);
    }
    RivuConversationFeedEntry entry = RivuConversationFeedEntry::fromMap(map, key);
    // Without an id or sort key an entry could not be given a place in the order or serve as a
    // cursor, so it is dropped.
    if (entry.id.empty() || entry.sortKey.empty()) continue;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RivuConversationFeedEntry& a, const RivuConversationFeedEntry& b) {
                     // Compares UTF-16 units, which differs from comparing the bytes of the
                     // strings: a character beyond U+FFFF comes before U+FFFD here but after it in
                     // UTF-8. A plain string comparison would therefore change the order.
                     const int order = text::compareUtf16(a.sortKey, b.sortKey);
                     if (order != 0) return order < 0;
                     return text::compareUtf16(positionKey(a), positionKey(b)) < 0;
                   });
  RivuConversationFeedPage page;
  // The query asks for one entry more than a page holds, and that extra one shows that older
  // entries exist. With 21 entries the oldest is erased and 20 remain.
  page.hasOlderEntries = entries.size() > static_cast<std::size_t>(kPageSize);
  if (page.hasOlderEntries) {
    entries.erase(entries.begin(), entries.end() - kPageSize);
  }
  // Taken after trimming, so it names the oldest entry that is shown, and before the entries are
  // moved into the page. An empty page has no cursor.
  if (!entries.empty()) page.olderCursor = RivuConversationFeedCursor::forEntry(entries.front());
  page.entries = std::move(entries);
  page.isLoaded = snapshot.complete;
  return page;
}

// The cursor is read only while the query is built and is not captured, so the caller's object
// need not outlive the call. A null cursor means the newest page.
Stream<RivuConversationFeedPage> RivuConversationFeedGateway::observe(
    RealtimeReference entries, bool older, const RivuConversationFeedCursor* cursor) const {
  const std::string accountId = signedInAccount();
  RealtimeQuery query = RealtimeQuery(entries).orderByChild("sortKey");
  if (cursor) query = query.endBefore(BackendValue(cursor->sortKey), cursor->entryKey);
  // With entries 1 to 50 the newest query covers 30 to 50 and the page keeps 31 to 50. The cursor
  // is then 31, so the next query covers 10 to 30 and its page keeps 11 to 30, without overlap.
  query = query.limitToLast(kPageSize + 1);
  const RivuRealtimeChildWindow window(m_backend->services().realtime, query,
                                       older ? "conversation-feed-history" : "conversation-feed",
                                       std::string(kPattern), m_telemetry);
  internal::StreamRelayHandlers<RivuRealtimeChildWindowSnapshot, RivuConversationFeedPage> handlers;
  handlers.open = [window] { return window.snapshots(); };
  handlers.data = [](const RivuRealtimeChildWindowSnapshot& snapshot,
                     StreamController<RivuConversationFeedPage>& out) {
    // An entry that cannot be decoded reaches the listener as an error on the stream instead of
    // escaping into the window's delivery.
    try {
      out.add(pageOf(snapshot));
    } catch (...) {
      out.addError(std::current_exception());
    }
  };
  auto openPages = [handlers = std::move(handlers)] { return internal::relayStream(handlers); };
  return boundToAccount(m_backend->services().authentication, m_backend->services().realtime,
                        accountId, std::move(openPages));
}

Stream<RivuConversationFeedPage> RivuConversationFeedGateway::observeLatestPage(
    std::string_view conversationId, std::string_view organizationId,
    std::string_view projectId) const {
  return observe(entriesReference(conversationId, organizationId, projectId), false, nullptr);
}

Stream<RivuConversationFeedPage> RivuConversationFeedGateway::observeOlderPage(
    std::string_view conversationId, const RivuConversationFeedCursor& cursor,
    std::string_view organizationId, std::string_view projectId) const {
  return observe(entriesReference(conversationId, organizationId, projectId), true, &cursor);
}

QCoro::Task<void> RivuConversationFeedGateway::prepare(std::string conversationId,
                                                       std::string organizationId,
                                                       std::string projectId) {
  // As this is a coroutine, a missing account or a bad identifier surfaces when the task is
  // awaited, unlike in the observe methods, which throw at the call.
  const std::string accountId = signedInAccount();
  contract::OpenConversationFeed::Request request{
      .address = {.organizationId = feedIdentifier(organizationId),
                  .projectId = feedIdentifier(projectId),
                  .conversationId = feedIdentifier(conversationId)},
      .limit = kPreparationLimit};
  // Built before any backfill cursor is set, so each caller for the same account and feed gets the
  // same key however far the running backfill has come.
  const std::string key = accountId + "/" + request.toMap().dump();
  if (const auto pending = m_pendingPreparations.find(key);
      pending != m_pendingPreparations.end()) {
    // A copy, because the map entry may be erased while this caller is waiting.
    const Future<void> joined = pending->second;
    co_await joined;
    co_return;
  }

  // Captures nothing and takes what it needs as parameters, which are copied into the coroutine's
  // own frame. Captures would live in the lambda object and be lost with it.
  auto backfill = [](std::shared_ptr<CallableFunctions> functions,
                     contract::OpenConversationFeed::Request request) -> QCoro::Task<void> {
    std::set<std::string> usedCursors;
    for (;;) {
      QCoro::Task<contract::OpenConversationFeed::Answer> calling =
          callCallable<contract::OpenConversationFeed>(functions, request, conversationFeedFailures());
      const contract::OpenConversationFeed::Answer answer = co_await std::move(calling);
      if (answer.backfillComplete) co_return;
      // A backend that makes no progress ends the preparation instead of looping.
      if (!answer.backfillCursor || !usedCursors.insert(answer.backfillCursor->dump()).second) {
        throwUnfinishedFeed();
      }
      // Only the cursor changes between rounds; the address and the limit stay as first requested.
      request.backfillCursor = answer.backfillCursor;
    }
  };
  const Future<void> preparing =
      toFuture<void>(backfill(m_backend->services().functions, std::move(request)));
  // Entered before the first wait below, so a second caller finds the running preparation, and
  // before whenDone() is set, so the removal has an entry to find.
  m_pendingPreparations.emplace(key, preparing);
  const std::weak_ptr<RivuConversationFeedGateway> weak = weak_from_this();
  preparing.whenDone([weak, key, preparing] {
    auto self = weak.lock();
    if (!self) return;
    const auto it = self->m_pendingPreparations.find(key);
    // Removes the entry only if it still holds this very future, so a later preparation under the
    // same key is not dropped by an earlier one's end.
    if (it != self->m_pendingPreparations.end() && it->second == preparing) {
      self->m_pendingPreparations.erase(it);
    }
  });
  // A failure of the backfill is raised here to the caller. No member is used after this wait.
  co_await preparing;
}

}  // namespace trevix
