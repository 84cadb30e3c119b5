/*
 * Keeps preferences in a map in memory, backed by one SQLite table. load() reads the whole table
 * into the map, and the getters answer from the map alone, so before that they find nothing. A
 * change first makes sure that the load is done, then updates the map, then waits for its turn in
 * a chain of futures before it writes its row. Concurrent loads share one future, and a failed
 * load can be tried again.
 */
#include "backend/embedded/client/embedded_preferences_store.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/value.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

constexpr int kPreferencesSchemaVersion = 1;
constexpr int kPreferencesCompatibleSchemaVersion = 1;

// These numbers are stored in the kind column of existing files, so giving one a new meaning would
// make old rows read as the wrong type.
constexpr std::int64_t kPreferenceText = 0;
constexpr std::int64_t kPreferenceBoolean = 1;
constexpr std::int64_t kPreferenceTextList = 2;

constexpr const char* kCreatePreferences =
    "CREATE TABLE preferences ("
    " key TEXT NOT NULL PRIMARY KEY,"
    " kind INTEGER NOT NULL,"
    " value TEXT NOT NULL)";
constexpr const char* kPreferencesSchema[] = {kCreatePreferences, nullptr};
constexpr const char* kSelectAll = "SELECT key, kind, value FROM preferences ORDER BY key";
// The kind is replaced together with the value, so a key that held text can later hold a boolean
// or a list.
constexpr const char* kUpsert =
    "INSERT INTO preferences (key, kind, value) VALUES (?, ?, ?)"
    " ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, value = excluded.value";
constexpr const char* kDelete = "DELETE FROM preferences WHERE key = ?";

}  // namespace

std::shared_ptr<EmbeddedPreferencesStore> EmbeddedPreferencesStore::create(std::string file) {
  return std::shared_ptr<EmbeddedPreferencesStore>(new EmbeddedPreferencesStore(std::move(file)));
}

EmbeddedPreferencesStore::EmbeddedPreferencesStore(std::string file) : m_file(std::move(file)) {}

EmbeddedPreferencesStore::~EmbeddedPreferencesStore() = default;

QCoro::Task<void> EmbeddedPreferencesStore::load() {
  if (m_loaded) co_return;
  // A load under way is joined instead of opening the file twice. One that failed has an error in
  // its future and falls through to a fresh attempt.
  if (m_loading.isValid() && !m_loading.hasError()) {
    co_await Future<void>(m_loading);
    co_return;
  }
  Completer<void> loading;
  m_loading = loading.future();
  const Future<void> done = m_loading;
  // Lambda parameters, not captures: the frame must own them after this statement ends.
  [](WeakGuard<EmbeddedPreferencesStore> guard, Completer<void> completer) -> QCoro::Task<void> {
    co_await afterCurrentEvent();
    const auto self = guard.lock();
    if (!self) co_return;  // the completer fails "abandoned"
    try {
      if (self->m_file != ":memory:") {
        // A failure here is not reported by itself; if the directory is really missing, opening
        // the database fails next and load() passes on that error.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(self->m_file).parent_path(),
                                            ignored);
      }
      auto db = std::make_unique<SqliteDatabase>(self->m_file);
      db->ensureSchema(kPreferencesSchemaVersion, kPreferencesCompatibleSchemaVersion, kPreferencesSchema);
      std::map<std::string, Entry, std::less<>> values;
      auto select = db->prepare(kSelectAll);
      while (select.step()) {
        const std::string text = select.columnText(2);
        switch (select.columnInt64(1)) {
          case kPreferenceText:
            values.emplace(select.columnText(0), text);
            break;
          case kPreferenceBoolean:
            values.emplace(select.columnText(0), text == "1");
            break;
          case kPreferenceTextList: {
            const auto list = tryParseJson(text);
            if (!list || !list->is_array()) break;  // unreadable entries read as absent
            std::vector<std::string> strings;
            for (const auto& element : *list) {
              // Elements of another type are left out: ["a", 3, "b"] reads as "a" and "b".
              if (element.is_string()) strings.push_back(element.get<std::string>());
            }
            values.emplace(select.columnText(0), std::move(strings));
            break;
          }
          default:
            break;
        }
      }
      // The members are set only after the whole table has been read. An error on the way leaves
      // the store unloaded, with no half-filled map, ready for another load().
      self->m_db = std::move(db);
      self->m_values = std::move(values);
      self->m_loaded = true;
      completer.complete();
    } catch (...) {
      completer.completeError(std::current_exception());
    }
  }(weakGuard(this), std::move(loading));
  co_await done;
}

std::optional<std::string> EmbeddedPreferencesStore::getString(std::string_view key) const {
  const auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::string>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<bool> EmbeddedPreferencesStore::getBool(std::string_view key) const {
  const auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  if (const auto* value = std::get_if<bool>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<std::vector<std::string>> EmbeddedPreferencesStore::getStringList(
    std::string_view key) const {
  const auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::vector<std::string>>(&it->second)) return *value;
  return std::nullopt;
}

// True for an entry of whatever type, so getString() can still return nothing for a key found
// here, for instance when it holds a boolean.
bool EmbeddedPreferencesStore::containsKey(std::string_view key) const {
  return m_values.find(key) != m_values.end();
}

// The map is sorted, so keys with a common prefix lie side by side and the scan can stop at the
// first mismatch. With "theme", "ui.font", "ui.size" and "user", the prefix "ui." starts at
// "ui.font" and stops at "user". An empty prefix lists all keys.
std::vector<std::string> EmbeddedPreferencesStore::keys(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto it = m_values.lower_bound(prefix);
       it != m_values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    out.push_back(it->first);
  }
  return out;
}

QCoro::Task<bool> EmbeddedPreferencesStore::setString(std::string key, std::string value) {
  return change(std::move(key), Entry(std::move(value)));
}

QCoro::Task<bool> EmbeddedPreferencesStore::setBool(std::string key, bool value) {
  return change(std::move(key), Entry(value));
}

QCoro::Task<bool> EmbeddedPreferencesStore::setStringList(std::string key,
                                                          std::vector<std::string> value) {
  return change(std::move(key), Entry(std::move(value)));
}

QCoro::Task<bool> EmbeddedPreferencesStore::remove(std::string key) {
  return change(std::move(key), std::nullopt);
}

// An empty entry means removal. If loading fails, the result is false and the map stays untouched.
QCoro::Task<bool> EmbeddedPreferencesStore::change(std::string key, std::optional<Entry> entry) {
  const auto guard = weakGuard(this);
  try {
    QCoro::Task<void> loading = load();
    co_await std::move(loading);
  } catch (...) {
    co_return false;
  }
  Future<void> previous;
  Completer<void> mine;
  {
    // The strong reference ends with this block. Held across the waits below, it would keep the
    // store alive for as long as writes are queued.
    const auto self = guard.lock();
    if (!self) co_return false;
    // The map changes before the file does, so getters see the new value while the write is still
    // waiting.
    if (entry) {
      self->m_values.insert_or_assign(key, *entry);
    } else {
      self->m_values.erase(key);
    }
    // Chained: this write reaches the file after every earlier one.
    previous = self->m_chain;
    self->m_chain = mine.future();
  }
  co_await previous;
  co_await afterCurrentEvent();
  const auto self = guard.lock();
  if (!self) co_return false;
  const bool saved = self->write(key, entry);
  // Completed whether or not the row was saved, so that one failed write does not hold up those
  // queued behind it.
  mine.complete();
  co_return saved;
}

// Needs an open database, which change() ensures by awaiting load(). The value is stored as text
// beside its kind: true becomes kind 1 with "1", and a list becomes kind 2 with a JSON array. An
// exception is turned into false for the caller.
bool EmbeddedPreferencesStore::write(const std::string& key, const std::optional<Entry>& entry) {
  try {
    if (!entry) {
      m_db->prepare(kDelete).bind(1, key).run();
      return true;
    }
    std::int64_t kind = kPreferenceText;
    std::string text;
    if (const auto* value = std::get_if<std::string>(&*entry)) {
      text = *value;
    } else if (const auto* flag = std::get_if<bool>(&*entry)) {
      kind = kPreferenceBoolean;
      text = *flag ? "1" : "0";
    } else {
      kind = kPreferenceTextList;
      Value list = Value::array();
      for (const auto& element : std::get<std::vector<std::string>>(*entry))
        list.push_back(element);
      text = toJson(list);
    }
    m_db->prepare(kUpsert).bind(1, key).bind(2, kind).bind(3, text).run();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace trevix
