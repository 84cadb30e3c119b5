/*
 * Takes git's lock on an index by writing a JSON journal file, locking it through an open handle,
 * and hard-linking it to the index path plus ".lock". Both names then lead to one file, so a
 * handle on the journal also guards the lock file, and the system drops that guard when the
 * process dies. acquire() clears a leftover of the same journal before linking. release() undoes
 * the link by comparing content, so a lock file that holds something else stays where it is.
 */
#include "platform/git/rivu_attached_checkout_index_lock.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace trevix {
namespace {

// The single code behind every refusal raised here, so a caller sees a busy index as work to
// resume later.
constexpr std::string_view kPending = "attached_main_sync_pending";

[[noreturn]] void pending(std::string message) {
  throw RivuPlatformFoundationException(std::string(kPending), std::move(message));
}

[[noreturn]] void heldElsewhere() {
  pending(
      "Another Git operation holds the checkout index. Trevix will continue when that operation "
      "releases it.");
}

[[noreturn]] void becameBusy() {
  pending("The checkout index became busy. Trevix will retry safely.");
}

// Opens an existing file for appending (never creating it: a lock file that vanished must not be
// recreated by us) and takes an exclusive lock without waiting. -1 when either fails.
int openLocked(const std::string& path) {
  int fd = -1;
  do {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the lock is taken on the named file
    // itself and not on something it points to.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int locked = -1;
  do {
    // LOCK_NB gives up at once when another handle holds the file. The lock belongs to this open
    // handle, so closing it is what gives the lock back.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked < 0 && errno == EINTR);
  if (locked < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void closeHandle(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes a new file with exactly `content`, flushed. False when the name is taken or the write
// fails; nothing of ours is left behind then.
bool writeNewFile(const std::string& path, const std::string& content) {
  try {
    return createFileExclusively(path, content);
  } catch (const Error&) {
    return false;
  }
}

// Turns a failed read into an empty optional, which callers treat as a lock file that vanished or
// changed hands.
std::optional<std::string> readText(const std::string& path) {
  try {
    return readRegularFile(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Record ------------------------------------------------------------------------------------

RivuAttachedCheckoutIndexLock::Record::Record(std::string lockFile, std::string journalFile,
                                              std::string content, int handle)
    : m_lockFile(std::move(lockFile)),
      m_journalFile(std::move(journalFile)),
      m_content(std::move(content)),
      m_handle(handle) {}

// The source is left with handle -1, so its destructor closes nothing and the file lock passes on
// without a gap.
RivuAttachedCheckoutIndexLock::Record::Record(Record&& other) noexcept
    : m_lockFile(std::move(other.m_lockFile)),
      m_journalFile(std::move(other.m_journalFile)),
      m_content(std::move(other.m_content)),
      m_handle(std::exchange(other.m_handle, -1)) {}

RivuAttachedCheckoutIndexLock::Record& RivuAttachedCheckoutIndexLock::Record::operator=(
    Record&& other) noexcept {
  if (this != &other) {
    // Drops the handle held so far, and with it that file's lock, before the new one overwrites
    // it; otherwise it would leak.
    close();
    m_lockFile = std::move(other.m_lockFile);
    m_journalFile = std::move(other.m_journalFile);
    m_content = std::move(other.m_content);
    m_handle = std::exchange(other.m_handle, -1);
  }
  return *this;
}

RivuAttachedCheckoutIndexLock::Record::~Record() {
  close();
}

void RivuAttachedCheckoutIndexLock::Record::close() {
  closeHandle(m_handle);
}

// ---- Lock --------------------------------------------------------------------------------------

RivuAttachedCheckoutIndexLock::RivuAttachedCheckoutIndexLock(RivuPlatformCommandRunner& runner,
                                                             Clock& clock, std::string* ownBirth)
    : m_runner(runner), m_clock(clock), m_ownBirth(ownBirth) {}

QCoro::Task<std::string> RivuAttachedCheckoutIndexLock::processBirth(pid_t pid) {
  // ps ends with code 1 and prints nothing when the pid does not exist. Accepting that code lets
  // "no such process" come back as an empty string instead of an error.
  RivuPlatformCommand command("repository-attached-recovery-lock-owner", kProcessTable,
                              {"-p", std::to_string(pid), "-o", "lstart="},
                              PlatformCommandSettings().withAcceptedExitCodes({0, 1}));
  const RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  if (!result.succeeded()) pending("The retained Git lock owner could not be checked yet.");
  co_return text::trim(result.standardOutput);
}

QCoro::Task<void> RivuAttachedCheckoutIndexLock::clearStaleLock(std::string lockFile,
                                                                std::string journalPath) {
  // Fails while the owning recovery still has its Record open, because lock file and journal file
  // are the same file. Getting the handle is not proof enough, so the content and the process are
  // checked as well.
  int handle = openLocked(lockFile);
  if (handle < 0) heldElsewhere();
  try {
    const std::optional<std::string> before = readText(lockFile);
    if (!before) heldElsewhere();
    // Content that is not JSON becomes a null value and so fails the ownership test below, as an
    // ordinary git lock would.
    const Value lock = tryParseJson(*before).value_or(Value());
    const bool ours = lock.is_object() && lock.contains("journal") && lock["journal"].is_string() &&
                      lock["journal"].get<std::string>() == journalPath && lock.contains("owner") &&
                      lock["owner"].is_string() && lock["owner"].get<std::string>() == kOwner &&
                      lock.contains("pid") && lock["pid"].is_number_integer() &&
                      lock.contains("birth") && lock["birth"].is_string();
    if (!ours) heldElsewhere();
    // A pid outside the range of pid_t reads as 0 or skips the lookup; `running` then stays empty
    // and the lock counts as stale.
    const std::int64_t pid = integerValue(lock["pid"]).value_or(0);
    const std::string birth = lock["birth"].get<std::string>();
    std::string running;
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) {
      try {
        running = co_await processBirth(static_cast<pid_t>(pid));
      } catch (const RivuPlatformFoundationException&) {
        // When the process table cannot be read, the owner is assumed to be alive and the lock
        // stays.
        heldElsewhere();
      }
    }
    // The start time guards against reused pids. If the lock names pid 4120 and a later program
    // now has that number, the two start times differ and the lock is stale; equal times mean the
    // owner still runs.
    if (!running.empty() && running == birth) heldElsewhere();
    // The process lookup suspended this coroutine, so the file is read again; it is removed only
    // if its text is still the one judged above.
    const std::optional<std::string> after = readText(lockFile);
    if (!after || *after != *before) heldElsewhere();
    if (::unlink(lockFile.c_str()) != 0 && errno != ENOENT) heldElsewhere();
  } catch (...) {
    closeHandle(handle);
    throw;
  }
  closeHandle(handle);
}

QCoro::Task<RivuAttachedCheckoutIndexLock::Record> RivuAttachedCheckoutIndexLock::acquire(
    std::string indexPath, std::string journalPath) {
  indexPath = RivuPathSafety::requireAbsolutePath("attachedIndexPath", indexPath);
  journalPath = RivuPathSafety::requireAbsolutePath("attachedRecoveryJournal", journalPath);
  const std::string lockFile = indexPath + ".lock";
  if (entryExists(lockFile)) co_await clearStaleLock(lockFile, journalPath);

  const pid_t self = ::getpid();
  std::string birth;
  // An empty cached value counts as not yet known and is read again.
  if (m_ownBirth && !m_ownBirth->empty()) {
    birth = *m_ownBirth;
  } else {
    birth = co_await processBirth(self);
    if (m_ownBirth) *m_ownBirth = birth;
  }
  Value content = Value::object();
  content["owner"] = std::string(kOwner);
  content["journal"] = journalPath;
  content["pid"] = static_cast<std::int64_t>(self);
  content["birth"] = birth;
  // The creation time is part of the text, so the digest in the journal file's name normally
  // differs from one acquisition to the next.
  content["created"] = m_clock.now().toIso8601();
  const std::string text = toJson(content);
  const std::string journalFile = indexPath + ".trevix-" + sha256Hex(text);

  // A journal file of the same name can only be a leftover of this very acquisition's content;
  // it is not ours to delete, so the attempt just counts as busy.
  if (!writeNewFile(journalFile, text)) becameBusy();
  // The handle is locked before the link exists, so the lock file is already guarded at the moment
  // it appears.
  int handle = openLocked(journalFile);
  if (handle < 0) {
    ::unlink(journalFile.c_str());
    becameBusy();
  }
  // From here the Record owns the handle, and an exception closes it too.
  Record record(lockFile, journalFile, text, handle);
  bool linked = false;
  std::exception_ptr failure;
  try {
    // Creating a hard link fails when the target name exists. That makes this the deciding step:
    // of two processes racing for the index, one gets the name.
    RivuPlatformCommand link("repository-attached-recovery-index-lock", kLinker,
                             {journalFile, lockFile});
    const RivuPlatformCommandResult result = co_await m_runner.run(std::move(link));
    linked = result.succeeded();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!linked) {
    // Only our own journal file is removed here; the lock file, if there is one, belongs to
    // whoever won.
    record.close();
    ::unlink(journalFile.c_str());
    if (failure) std::rethrow_exception(failure);
    becameBusy();
  }
  co_return record;
}

void RivuAttachedCheckoutIndexLock::release(Record& record) noexcept {
  try {
    const std::optional<std::string> current = readText(record.lockFile());
    // The text is compared first because the lock file may have been cleared and taken by someone
    // else meanwhile.
    if (current && *current == record.content()) ::unlink(record.lockFile().c_str());
  } catch (...) {
    // Releasing must never fail its caller; a lock left here is found stale later.
  }
  record.close();
  if (!record.journalFile().empty()) ::unlink(record.journalFile().c_str());
}

}  // namespace trevix
