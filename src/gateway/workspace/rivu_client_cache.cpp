/*
 * Keeps the workspace cache as one JSON object under a single preferences key. Writers queue jobs
 * on one chain, and a job reads the whole document, changes it and stores it whole, so running in
 * turn is what keeps one writer from undoing another. Jobs hold the shared State, not the cache
 * object. The synchronous readers find nothing until a load has finished, and a generation counter
 * lets clear() void board saves that are still waiting.
 */
#include "gateway/workspace/rivu_client_cache.h"

#include "backend/api/preferences_store.h"
#include "base/async/future.h"
#include "base/error.h"
#include "gateway/workspace/rivu_client_cache_p.h"

#include <utility>

namespace trevix {

namespace internal {

// `loaded` is set only after load() has returned without throwing, so a first load that fails
// leaves the synchronous readers answering with nothing.
QCoro::Task<void> loadClientCachePreferences(std::shared_ptr<RivuClientCache::State> state) {
  std::shared_ptr<PreferencesStore> preferences = state->preferences;
  QCoro::Task<void> loading = preferences->load();
  co_await std::move(loading);
  state->loaded = true;
}

// Turns the store's false result into an exception, so that a write that did not happen reaches
// whoever awaits the job.
void requireClientCacheSaved(bool saved, std::string_view what) {
  if (saved) return;
  throw Error("preferences_write_failed", "Trevix Rivu could not save " + std::string(what) + ".");
}

}  // namespace internal

namespace {

using State = RivuClientCache::State;

constexpr std::string_view kDocument = "the workspace cache";

// Parses the stored text anew on each call, so the result is the caller's own copy. Not loaded,
// missing, empty, malformed and not a map all look the same to the caller: no document.
std::optional<Value> documentOf(const State& state) {
  if (!state.loaded) return std::nullopt;
  const std::optional<std::string> text = state.preferences->getString(RivuClientCache::kCacheKey);
  if (!text || text->empty()) return std::nullopt;
  std::optional<Value> document = tryParseJson(*text);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

// The stored document, or an empty one when it is absent or unreadable.
QCoro::Task<Value> readDocument(std::shared_ptr<State> state) {
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  std::optional<Value> document = documentOf(*state);
  // Starting from an empty map lets the next store replace an unreadable document, where failing
  // here would block later writes as well.
  co_return document ? std::move(*document) : Value::object();
}

QCoro::Task<void> storeDocument(std::shared_ptr<State> state, Value document) {
  std::shared_ptr<PreferencesStore> preferences = state->preferences;
  QCoro::Task<bool> saving =
      preferences->setString(std::string(RivuClientCache::kCacheKey), toJson(document));
  internal::requireClientCacheSaved(co_await std::move(saving), kDocument);
}

// The type is tested before get_ref(), which requires a string; a missing key or another type
// counts as no match.
bool holdsText(const Value& map, std::string_view key, std::string_view text) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Replaces top-level keys whole and leaves the others alone. Merging {"jobs": []} empties the
// stored jobs but keeps "project" as it was; nested maps are not combined.
QCoro::Task<void> mergeJob(std::shared_ptr<State> state, Value keys,
                           std::optional<std::string> projectId) {
  QCoro::Task<Value> reading = readDocument(state);
  Value document = co_await std::move(reading);
  // Tested when the job runs, not when it was queued. If selectProject("b") was queued first, a
  // late merge for "a" finds "b" selected and is dropped without an error.
  if (projectId && !holdsText(document, "selectedProjectId", *projectId)) co_return;
  for (auto it = keys.begin(); it != keys.end(); ++it) document[it.key()] = std::move(*it);
  QCoro::Task<void> storing = storeDocument(state, std::move(document));
  co_await std::move(storing);
}

// The account's boards, oldest first; empty when they belong to another account.
Value accountBoards(const Value& document, std::string_view accountId) {
  const auto boards = document.find("ticketBoards");
  if (boards == document.end() || !boards->is_object()) return Value::object();
  // A save for a different account therefore starts from an empty map, and storing it drops the
  // previous account's boards.
  if (!holdsText(*boards, "accountId", accountId)) return Value::object();
  const auto projects = boards->find("projects");
  if (projects == boards->end() || !projects->is_object()) return Value::object();
  return *projects;
}

QCoro::Task<void> saveTicketBoardJob(std::shared_ptr<State> state, std::int64_t generation,
                                     std::string accountId, std::string projectId, Value board) {
  // A clear() since this save was queued belongs to a sign-out: the board must not come back.
  if (state->generation != generation) co_return;
  QCoro::Task<Value> reading = readDocument(state);
  Value document = co_await std::move(reading);
  // Tested again because reading may suspend, and clear() can be called meanwhile. A clear() that
  // comes later still, during the store, is covered by its own job, which runs after this one and
  // removes the key.
  if (state->generation != generation) co_return;

  Value projects = accountBoards(document, accountId);
  // Erasing first moves a re-saved board to the end, which relies on Value keeping insertion
  // order. With a, b and c stored, saving a gives b, c, a, so when the limit is passed the loop
  // below drops b, the board saved longest ago.
  projects.erase(projectId);
  projects[projectId] = std::move(board);
  while (projects.size() > RivuClientCache::kMaximumTicketBoards) projects.erase(projects.begin());

  Value boards = Value::object();
  boards["accountId"] = accountId;
  boards["projects"] = std::move(projects);
  document["ticketBoards"] = std::move(boards);
  QCoro::Task<void> storing = storeDocument(state, std::move(document));
  co_await std::move(storing);
}

// Removes the key itself, boards and selected project included, so later reads find no document
// instead of an empty one.
QCoro::Task<void> clearJob(std::shared_ptr<State> state) {
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  std::shared_ptr<PreferencesStore> preferences = state->preferences;
  QCoro::Task<bool> removing = preferences->remove(std::string(RivuClientCache::kCacheKey));
  internal::requireClientCacheSaved(co_await std::move(removing), kDocument);
}

}  // namespace

RivuClientCache::RivuClientCache(std::shared_ptr<PreferencesStore> preferences)
    : m(std::make_shared<State>(State{.preferences = std::move(preferences)})) {}

RivuClientCache::~RivuClientCache() = default;

std::shared_ptr<RivuClientCache> RivuClientCache::create(
    std::shared_ptr<PreferencesStore> preferences) {
  return std::shared_ptr<RivuClientCache>(new RivuClientCache(std::move(preferences)));
}

// Does not wait its turn on the chain, so writes still queued may be missing from the result. The
// local copy of the state keeps it alive across the load.
QCoro::Task<std::optional<Value>> RivuClientCache::read() {
  std::shared_ptr<State> state = m;
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  co_return documentOf(*state);
}

std::optional<Value> RivuClientCache::readAvailable() const {
  return documentOf(*m);
}

QCoro::Task<void> RivuClientCache::merge(Value keys, std::optional<std::string> projectId) {
  if (!keys.is_object()) {
    throw Error("invalid_argument", "The workspace cache merges a map of keys.");
  }
  // Mutable so that the captured values can be moved into the job, which is therefore good for one
  // run only.
  auto job = [state = m, keys = std::move(keys), projectId = std::move(projectId)]() mutable {
    return mergeJob(state, std::move(keys), std::move(projectId));
  };
  Future<void> written = m_chain.enqueue(std::move(job));
  co_await written;
}

// Blanks the project-bound keys in the same write that changes the id, so the stored document does
// not pair the new project with the old one's data. It passes no project to merge(), whose test
// would compare against the previous selection. "ticketBoards" is left alone, so the new project's
// saved board can still be found.
QCoro::Task<void> RivuClientCache::selectProject(std::string projectId) {
  Value keys = Value::object();
  keys["selectedProjectId"] = std::move(projectId);
  for (const char* key : {"project", "activeJob", "selectedConversation"}) keys[key] = nullptr;
  for (const char* key : {"epics", "tickets", "messages", "conversationFeedEntries",
                          "pendingConversationInputs", "jobs", "reviewItems", "sketches"}) {
    keys[key] = Value::array();
  }
  keys["ticketBoardEntries"] = Value::object();
  keys["ticketBoardHasSnapshot"] = false;
  keys["selectedSurface"] = "rivu";
  keys["selectedConversationId"] = "";
  QCoro::Task<void> merging = merge(std::move(keys));
  co_await std::move(merging);
}

QCoro::Task<void> RivuClientCache::saveTicketBoard(std::string accountId, std::string projectId,
                                                   Value board) {
  // The generation is captured now, at the call. If it is 4 here and clear() raises it to 5 before
  // the job runs, the job ends without writing, and the caller's await completes normally.
  auto job = [state = m, generation = m->generation, accountId = std::move(accountId),
              projectId = std::move(projectId), board = std::move(board)]() mutable {
    return saveTicketBoardJob(state, generation, std::move(accountId), std::move(projectId),
                              std::move(board));
  };
  Future<void> written = m_chain.enqueue(std::move(job));
  co_await written;
}

// Gives nothing as well when the stored boards belong to another account or the entry is not a
// map. The board returned is a copy.
std::optional<Value> RivuClientCache::readTicketBoardAvailable(const std::string& accountId,
                                                               const std::string& projectId) const {
  const std::optional<Value> document = documentOf(*m);
  if (!document) return std::nullopt;
  const Value projects = accountBoards(*document, accountId);
  const auto board = projects.find(projectId);
  if (board == projects.end() || !board->is_object()) return std::nullopt;
  return *board;
}

QCoro::Task<void> RivuClientCache::clear() {
  // At once, not in turn: board saves already queued must see it.
  ++m->generation;
  // Queued after the increment, so a board saved from now on carries the new generation and is
  // written after the removal. Merges ignore the generation: one queued earlier still runs, and
  // this job then removes its result.
  auto job = [state = m] { return clearJob(state); };
  Future<void> removed = m_chain.enqueue(std::move(job));
  co_await removed;
}

}  // namespace trevix
