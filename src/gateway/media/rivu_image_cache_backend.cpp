/*
 * Loads images by address from memory, then disk, then the network, and stores what it finds in
 * the faster levels. load joins a running load of the same key or starts one under a new token;
 * evict withdraws the token, so work still under way finds itself outdated at its next check. Disk
 * writes and removals go through one serial queue, which keeps them in order. The shared State is
 * held by the running coroutines and can therefore outlive the backend object. Disk trouble costs
 * just the disk level: the image is still served.
 */
#include "gateway/media/rivu_image_cache_backend.h"

#include "base/async/blocking.h"
#include "base/async/future.h"
#include "base/async/serial_queue.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "gateway/media/rivu_image_cache.h"
#include "net/http_client.h"
#include "net/storage_download_origin.h"


#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

namespace trevix {

namespace {

// The time begins as the file's modification time when the folder is listed and moves to now on a
// disk read. The file itself is not touched, so a fresh listing falls back to modification times.
struct DiskEntry {
  Instant lastAccess;
  std::uint64_t bytes = 0;
};
using DiskIndex = std::map<std::string, DiskEntry>;

constexpr std::string_view kWritingSuffix = ".writing";

// A SHA-256 is 256 bits, so 64 hex digits at 4 bits each. Files with other names are neither
// indexed nor pruned.
bool isKey(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

[[noreturn]] void throwCancelled() {
  throw Error("image_request_cancelled", "Image request was cancelled.");
}

// The folder must be ours alone: made owner-only when new, and refused when it is a link, not a
// folder or another user's. A folder others can open is closed to them. Blocking.
void ensurePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder.parent_path());
  // The mode is given at creation, so a new folder is never open to others for a moment. EEXIST is
  // accepted because the checks below judge whatever is already there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("image_cache_folder", "The image cache folder cannot be made.");
  }
  struct stat info {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test; stat would let it
  // pass.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw Error("image_cache_folder", "The image cache folder is not the user's own.");
  }
  // 077 picks out the group and other bits: 0755 leaves 055 and is changed, 0700 leaves 0 and
  // stays.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    throw Error("image_cache_folder", "The image cache folder cannot be made private.");
  }
}

// Lists the folder: interrupted writes go, images are indexed by their modification time.
DiskIndex indexFolder(const std::filesystem::path& folder) {
  ensurePrivateFolder(folder);
  DiskIndex index;
  for (const FolderEntry& entry : listFolder(folder)) {
    if (entry.kind != EntryKind::File) continue;
    const std::string_view name = entry.name;
    // A leftover name is 64 digits plus the 8 characters of ".writing", 72 in all. Listing runs in
    // the write queue before the new file is created, so no write of this State is under way.
    if (name.size() == 64 + kWritingSuffix.size() && name.substr(64) == kWritingSuffix &&
        isKey(name.substr(0, 64))) {
      std::error_code ignored;
      std::filesystem::remove(folder / entry.name, ignored);
    } else if (isKey(name)) {
      const EntryInfo info = entryInfo(folder / entry.name);
      index[entry.name] = DiskEntry{info.modified, info.size};
    }
  }
  return index;
}

}  // namespace

struct RivuImageCacheBackend::State : std::enable_shared_from_this<State> {
  State(Clock& c, Options o) : clock(c), options(std::move(o)) {
    for (const std::string& origin : options.permittedOrigins) {
      // An origin that could never be fetched from (plain http off loopback) admits nothing.
      if (auto parsed = StorageDownloadOrigin::fromAddress(origin)) origins.push_back(*parsed);
    }
  }

  // Held by reference, so the clock must outlive the loads and queued writes that keep State
  // alive, not just the backend.
  Clock& clock;
  Options options;
  std::vector<StorageDownloadOrigin> origins;
  ImageByteCache memory;
  // Lets a second request for a key wait for the first one's result instead of downloading again.
  std::map<std::string, Future<std::string>> inFlight;
  // The token of each key's current load. A missing or different token means the load was evicted
  // or replaced.
  std::map<std::string, std::uint64_t> tokens;
  std::uint64_t lastToken = 0;
  // Kept so that evict can close the connection of a download in progress.
  std::map<std::string, std::shared_ptr<HttpClient>> clients;
  // Whether the folder may be used: decided on the first disk access.
  std::optional<bool> folderUsable;
  // Empty until the first disk write and again after a failed one, which forces a new listing.
  std::optional<DiskIndex> index;
  // Counts bytes queued or being written; writeDisk adds them and storeOnDisk takes them off when
  // it ends.
  std::size_t pendingDiskBytes = 0;
  SerialQueue chain;

  std::filesystem::path folder() const { return options.cacheFolder / std::string(kFolderName); }

  bool isCurrent(const std::string& key, std::uint64_t token) const {
    const auto it = tokens.find(key);
    return it != tokens.end() && it->second == token;
  }
  void requireCurrent(const std::string& key, std::uint64_t token) const {
    if (!isCurrent(key, token)) throwCancelled();
  }

  bool permitted(const std::string& address) const {
    return std::any_of(origins.begin(), origins.end(),
                       [&address](const auto& origin) { return origin.admits(address); });
  }

  // The answer is remembered, so a folder found unusable turns the disk level off for the life of
  // this State.
  QCoro::Task<bool> useFolder() {
    const auto self = shared_from_this();
    if (!folderUsable) {
      auto check = [path = folder()] {
        try {
          ensurePrivateFolder(path);
          return true;
        } catch (const std::exception&) {
          return false;  // memory only
        }
      };
      folderUsable = co_await runBlocking(std::move(check));
    }
    co_return *folderUsable;
  }

  QCoro::Task<std::optional<std::string>> readDisk(std::string key);
  void writeDisk(const std::string& key, const std::string& bytes, std::uint64_t token);
  QCoro::Task<void> storeOnDisk(std::string key, std::string bytes, std::uint64_t token);
  bool prune();
  QCoro::Task<std::string> loadUncached(std::string address, std::string key, std::uint64_t token);
};

// Any failure counts as a miss, so the caller goes on to the network.
QCoro::Task<std::optional<std::string>> RivuImageCacheBackend::State::readDisk(std::string key) {
  const auto self = shared_from_this();
  if (!co_await useFolder()) co_return std::nullopt;
  const std::filesystem::path file = folder() / key;
  const Instant oldest = clock.now() - kDiskLifetime;
  auto read = [file, oldest]() -> std::optional<std::string> {
    try {
      const EntryInfo info = entryInfo(file);
      if (info.kind != EntryKind::File || info.size == 0 || info.size > kMaximumImageBytes ||
          info.modified < oldest) {
        return std::nullopt;
      }
      std::string content = readRegularFile(file);
      // Checked again after reading, because the file may have changed since its size was taken.
      if (content.empty() || content.size() > kMaximumImageBytes) return std::nullopt;
      return content;
    } catch (const std::exception&) {
      return std::nullopt;  // the disk level is skipped
    }
  };
  std::optional<std::string> bytes = co_await runBlocking(std::move(read));
  if (bytes && index) (*index)[key] = DiskEntry{clock.now(), bytes->size()};
  co_return bytes;
}

// Queues the write and returns at once, so a load does not wait for the disk. When the queue
// already holds too many bytes the image stays in memory only.
void RivuImageCacheBackend::State::writeDisk(const std::string& key, const std::string& bytes,
                                             std::uint64_t token) {
  if (pendingDiskBytes + bytes.size() > kMaximumPendingDiskBytes) return;
  pendingDiskBytes += bytes.size();
  chain.enqueue([self = shared_from_this(), key, bytes, token]() {
    return self->storeOnDisk(key, bytes, token);
  });
}

QCoro::Task<void> RivuImageCacheBackend::State::storeOnDisk(std::string key, std::string bytes,
                                                            std::uint64_t token) {
  const auto self = shared_from_this();
  // Its destructor gives the bytes back on each way out, early returns and exceptions included. It
  // is declared after `self`, so it is destroyed while State is still alive.
  struct Pending {
    State& state;
    std::size_t size;
    ~Pending() { state.pendingDiskBytes -= size; }
  } pending{*this, bytes.size()};
  const std::filesystem::path path = folder();
  const std::filesystem::path file = path / key;
  const std::filesystem::path writing = path / (key + std::string(kWritingSuffix));
  std::error_code ignored;
  if (!co_await useFolder()) co_return;
  // The index must exist before the write so that prune also counts files left by earlier runs.
  if (!index) {
    auto list = [path]() -> std::optional<DiskIndex> {
      try {
        return indexFolder(path);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    index = co_await runBlocking(std::move(list));
    if (!index) co_return;
  }
  if (!isCurrent(key, token)) co_return;
  // Created exclusively: nothing planted at the name (a link) is written through.
  auto write = [writing, bytes] {
    std::error_code stale;
    // Clears a leftover of the same name, which would make the exclusive creation fail.
    std::filesystem::remove(writing, stale);
    try {
      return createFileExclusively(writing, bytes);
    } catch (const std::exception&) {
      std::filesystem::remove(writing, stale);
      return false;
    }
  };
  const bool written = co_await runBlocking(std::move(write));
  if (!written) {
    index.reset();  // built again on the next write
    co_return;
  }
  // An evict may have come in during the write. Renaming now would bring the evicted image back
  // under its final name.
  if (!isCurrent(key, token)) {
    std::filesystem::remove(writing, ignored);
    co_return;
  }
  std::error_code renamed;
  // A rename within one folder is atomic, so a reader finds a complete file or none.
  std::filesystem::rename(writing, file, renamed);
  if (renamed) {
    std::filesystem::remove(writing, ignored);
    index.reset();
    co_return;
  }
  (*index)[key] = DiskEntry{clock.now(), bytes.size()};
  if (!prune()) index.reset();
}

// Oldest first: entries past their lifetime go, then the oldest while over the count or bytes.
// False on a file-system error.
bool RivuImageCacheBackend::State::prune() {
  // A copy, since entries are erased from the index during the loop. The limits are tested anew
  // for each entry: two files over the count, with none expired and the bytes within bounds, means
  // the two oldest go and the rest stay.
  std::vector<std::pair<Instant, std::string>> byAge;
  std::uint64_t total = 0;
  for (const auto& [key, entry] : *index) {
    byAge.emplace_back(entry.lastAccess, key);
    total += entry.bytes;
  }
  std::sort(byAge.begin(), byAge.end());
  const Instant oldest = clock.now() - kDiskLifetime;
  for (const auto& [lastAccess, key] : byAge) {
    if (lastAccess >= oldest && index->size() <= kMaximumDiskFiles && total <= kMaximumDiskBytes) {
      continue;
    }
    std::error_code failed;
    // A file that is already gone is not an error for remove, so its index entry is dropped as
    // usual.
    std::filesystem::remove(folder() / key, failed);
    if (failed) return false;
    total -= (*index)[key].bytes;
    index->erase(key);
  }
  return true;
}

QCoro::Task<std::string> RivuImageCacheBackend::State::loadUncached(std::string address,
                                                                    std::string key,
                                                                    std::uint64_t token) {
  const auto self = shared_from_this();
  std::optional<std::string> disk = co_await readDisk(key);
  // The read suspended, so the key may have been evicted meanwhile; its bytes must not go back
  // into memory.
  requireCurrent(key, token);
  if (disk) {
    memory.put(key, *disk);
    co_return std::move(*disk);
  }

  HttpClient::Limits limits;
  limits.openTimeout = kNetworkTimeLimit;
  limits.responseTimeout = kNetworkTimeLimit;
  limits.chunkTimeout = kNetworkTimeLimit;
  limits.maxBodyBytes = kMaximumImageBytes;
  const auto client = std::make_shared<HttpClient>(clock, limits);
  clients[key] = client;
  // The whole load is bounded too: the timer ends a download that trickles on.
  const std::unique_ptr<Timer> deadline =
      clock.singleShot(kNetworkTimeLimit, [client] { client->close(); });
  // The outcome is set aside so that the timer and client are closed on success and failure alike.
  std::optional<HttpResponse> response;
  std::exception_ptr failure;
  try {
    HttpRequest request{"GET", address, {}, std::nullopt};
    response = co_await client->send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  deadline->cancel();
  client->close();
  // Comes before the failure is looked at: evict closes the client, and the caller should then see
  // a cancelled request, not a failed one.
  requireCurrent(key, token);
  if (failure) {
    // Translates HTTP errors and lets other exceptions pass unchanged. A body over the limit is
    // reported as a format error, like an empty one.
    try {
      std::rethrow_exception(failure);
    } catch (const HttpError& error) {
      if (error.kind() == HttpError::Kind::tooLarge) {
        throw Error("image_format", "Image exceeds the attachment byte limit.");
      }
      throw Error("image_request_failed", "Image request failed.", failure);
    }
  }
  if (response->status != 200) {
    throw Error("image_request_failed",
                "Image request failed (" + std::to_string(response->status) + ").");
  }
  if (response->body.empty()) throw Error("image_format", "Image is empty.");
  // Memory and disk take the body first; the return below moves it away.
  memory.put(key, response->body);
  writeDisk(key, response->body, token);
  co_return std::move(response->body);
}

RivuImageCacheBackend::RivuImageCacheBackend(Clock& clock, Options options)
    : m(std::make_shared<State>(clock, std::move(options))) {}

RivuImageCacheBackend::~RivuImageCacheBackend() = default;

// The key doubles as the file name, so characters such as "/" in an address never reach a path.
std::string RivuImageCacheBackend::keyFor(std::string_view address) {
  return sha256Hex(address);
}

std::filesystem::path RivuImageCacheBackend::folder() const {
  return m->folder();
}

QCoro::Task<std::string> RivuImageCacheBackend::load(std::string address) {
  const auto state = m;
  const std::string key = keyFor(address);
  if (const std::string* hit = state->memory.find(key)) co_return *hit;
  // The future is copied out because the map entry may be erased while this call waits.
  if (const auto it = state->inFlight.find(key); it != state->inFlight.end()) {
    const Future<std::string> shared = it->second;
    co_return co_await shared;
  }
  // Comes after the memory and in-flight lookups, which hold only images whose address has already
  // passed this test.
  if (!state->permitted(address)) {
    throw Error("image_address_refused", "Image address is not a permitted download address.");
  }
  // Set before the load starts, because loadUncached checks it. Numbers count up and are not
  // reused, so an old load cannot pass for a new one.
  const std::uint64_t token = ++state->lastToken;
  state->tokens[key] = token;
  Future<std::string> loading = toFuture(state->loadUncached(address, key, token));
  state->inFlight.insert_or_assign(key, loading);
  // The weak pointer keeps the callback from holding State alive. If load 5 was evicted and load 6
  // has begun, the end of load 5 sees token 6 and leaves the newer entries alone.
  loading.whenDone([weak = std::weak_ptr<State>(state), key, token] {
    const auto held = weak.lock();
    if (!held || !held->isCurrent(key, token)) return;
    held->inFlight.erase(key);
    held->clients.erase(key);
    // The token stays until the disk write this load queued has run (it checks the token).
    held->chain.whenIdle().whenDone([weak, key, token] {
      const auto later = weak.lock();
      if (later && later->isCurrent(key, token)) later->tokens.erase(key);
    });
  });
  co_return co_await loading;
}

QCoro::Task<void> RivuImageCacheBackend::evict(std::string address) {
  const auto state = m;
  const std::string key = keyFor(address);
  // These steps run before the first suspension, so a load that resumes later finds its token gone
  // and a new load starts afresh.
  state->memory.erase(key);
  state->tokens.erase(key);
  state->inFlight.erase(key);
  if (const auto it = state->clients.find(key); it != state->clients.end()) {
    const std::shared_ptr<HttpClient> client = it->second;
    // Taken out of the map before close, so whatever close sets off no longer finds it there.
    state->clients.erase(it);
    client->close();
  }
  // Queued behind earlier writes: one that had already passed its last token check finishes first,
  // and its file is then removed.
  auto removal = [state, key]() -> QCoro::Task<void> {
    if (co_await state->useFolder()) {
      std::error_code ignored;
      std::filesystem::remove(state->folder() / key, ignored);
    }
    if (state->index) state->index->erase(key);
  };
  Future<void> removed = state->chain.enqueue(std::move(removal));
  co_await removed;
}

}  // namespace trevix
