/*
 * Gives a browser profile a listening server whose port stays the same from launch to launch.
 * bind() queues each request on the serial chain, and allocate() does the work there: it takes the
 * registry lock, reads the profile's port file, binds, and records a newly chosen port. A saved
 * port is bound or the call fails; only a profile without a valid one gets a free port. The lock
 * is held until allocate() returns, so the reading, binding and recording form one step for other
 * processes.
 */
#include "preview/gateway/preview_browser_origin.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/paths/rivu_managed_paths.h"
#include "preview/gateway/http_server.h"
#include "preview/gateway/preview_gateway_errors.h"

#include <QtCore/QDebug>

#include <charconv>
#include <set>
#include <system_error>

namespace trevix {

namespace {

constexpr int kMaxBindAttempts = 64;

// The port a file names: its trimmed content, a decimal integer from 1 to 65535.
std::optional<int> savedPort(std::string_view content) {
  const std::string digits = text::trim(content);
  int port = 0;
  // from_chars stops at the first character that is no digit, so the end is compared too: "8080x"
  // parses as 8080 but leaves the "x" and is refused.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

[[noreturn]] void addressInUse() {
  throw PreviewStateError(
      "This app’s saved Preview address is already in use. Close the other Preview host and try "
      "again.");
}

}  // namespace

PreviewBrowserOrigin::PreviewBrowserOrigin(Clock& clock, std::filesystem::path registryFolder,
                                           DebugLog* log)
    : m_clock(clock), m_folder(std::move(registryFolder)), m_log(log) {}

std::filesystem::path PreviewBrowserOrigin::defaultRegistryFolder() {
  return std::filesystem::path(RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory) /
         "preview_browser_origins";
}

std::filesystem::path PreviewBrowserOrigin::portFile(const std::string& browserProfileKey) const {
  // Hashing gives a file name of fixed length with no path separators, whatever characters the key
  // holds.
  return m_folder / (sha256Hex(browserProfileKey) + ".port");
}

QCoro::Task<std::shared_ptr<HttpServer>> PreviewBrowserOrigin::bind(std::string browserProfileKey) {
  // The chain keeps the job; this object must outlive the calls it was given (see Lifetime).
  const Future<std::shared_ptr<HttpServer>> allocated = m_chain.enqueue(
      [this, key = std::move(browserProfileKey)]() -> QCoro::Task<std::shared_ptr<HttpServer>> {
        co_return allocate(key);
      });
  co_return co_await allocated;
}

std::shared_ptr<HttpServer> PreviewBrowserOrigin::allocate(const std::string& browserProfileKey) {
  std::error_code created;
  std::filesystem::create_directories(m_folder, created);
  if (created) {
    throw Error("folder_create_failed", "The Preview browser address registry " +
                                            m_folder.string() +
                                            " could not be created: " + created.message() + ".");
  }
  const std::filesystem::path file = portFile(browserProfileKey);
  const std::filesystem::path lockPath = m_folder / ".registry.lock";
  // A local of the whole function: releasing it before the port file is written would let another
  // process choose from an outdated list of ports.
  std::optional<FileLock> lock = FileLock::tryLock(lockPath);
  if (!lock) {
    throw Error("file_lock_failed", "The Preview browser address registry " + lockPath.string() +
                                        " is locked by another process.");
  }

  // A port file that cannot be read or holds no port is allocated afresh, as if it were missing.
  std::optional<int> saved;
  if (entryKind(file) != EntryKind::Missing) {
    try {
      saved = savedPort(readRegularFile(file));
    } catch (const Error&) {
      saved.reset();
    }
    if (!saved) {
      const std::string line = "Trevix Rivu could not read the saved Preview browser address " +
                               file.string() + "; a new one is chosen.";
      if (m_log) {
        m_log->write(line);
      } else {
        qWarning().noquote() << QString::fromStdString(line);
      }
    }
  }

  // Ports recorded for other profiles, which may not be in use now, so the system could hand one
  // out as free. With a saved port the set stays empty and the loop below ends in its first round.
  std::set<int> reserved;
  if (!saved) {
    for (const FolderEntry& entry : listFolder(m_folder)) {
      if (entry.kind != EntryKind::File || !entry.name.ends_with(".port")) continue;
      // One unreadable file must not stop the allocation; its port is just not reserved.
      try {
        if (const auto port = savedPort(readRegularFile(m_folder / entry.name))) {
          reserved.insert(*port);
        }
      } catch (const Error&) {
      }
    }
  }

  std::vector<std::shared_ptr<HttpServer>> heldAside;
  std::shared_ptr<HttpServer> result;
  for (int attempt = 0; attempt < kMaxBindAttempts && !result; ++attempt) {
    auto server = std::make_shared<HttpServer>(m_clock);
    try {
      // Port 0 asks the system for a free port.
      server->listen(static_cast<std::uint16_t>(saved.value_or(0)));
    } catch (const Error&) {
      // No other port is tried, since a different port would be a different origin and the browser
      // would lose the profile's cookies and storage.
      addressInUse();
    }
    if (reserved.contains(server->port())) {
      // Held open so that the next bind cannot be given the same port.
      heldAside.push_back(std::move(server));
      continue;
    }
    result = std::move(server);
  }
  if (!result) addressInUse();
  // Written only after the bind worked, so a recorded port is one that could be listened on. A
  // saved port is not written again.
  if (!saved) {
    writeFileAtomically(file, std::to_string(result->port()), ".pending");
  }
  return result;
}

}  // namespace trevix
