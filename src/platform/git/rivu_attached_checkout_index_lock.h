#pragma once

// Takes git's own lock file beside an index of the user's checkout for a checkout recovery, and
// tells a lock left by a dead recovery from one held by a running git command or recovery. The
// two programs it runs ("/bin/ps", "/bin/ln") go straight to the command runner on the
// application's event loop. A held lock lives in its Record; the object itself keeps no state.
//
// Lifetime: the caller awaits each acquire() to the end, keeping the object, the runner and the
// clock alive until then; a Record releases nothing by itself but its open handle, so its owner
// calls release() on every way out.

#include <qcoro/qcorotask.h>

#include <sys/types.h>

#include <string>
#include <string_view>

namespace trevix {

class Clock;
class RivuPlatformCommandRunner;

class RivuAttachedCheckoutIndexLock {
 public:
  static constexpr std::string_view kOwner = "trevix-attached-recovery";
  static constexpr std::string_view kProcessTable = "/bin/ps";
  static constexpr std::string_view kLinker = "/bin/ln";

  // One acquisition. It owns an open handle on the journal file with an exclusive file-system
  // lock for as long as it lives; release() gives the lock file back.
  class Record {
   public:
    Record(std::string lockFile, std::string journalFile, std::string content, int handle);
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    const std::string& lockFile() const { return m_lockFile; }
    const std::string& journalFile() const { return m_journalFile; }
    const std::string& content() const { return m_content; }
    bool isOpen() const { return m_handle >= 0; }
    void close();

   private:
    std::string m_lockFile;
    std::string m_journalFile;
    std::string m_content;
    int m_handle = -1;
  };

  // The runner and the clock must outlive every call. `ownBirth`, when given, keeps this
  // process's start time between locks (it never changes while the process runs), so that the
  // process table is read for it once; it must outlive every call too.
  RivuAttachedCheckoutIndexLock(RivuPlatformCommandRunner& runner, Clock& clock,
                                std::string* ownBirth = nullptr);

  // Takes the lock of `indexPath` for the recovery whose journal is `journalPath` (both
  // absolute). A stale lock of the same journal is cleared first. Never waits for a holder:
  // raises RivuPlatformFoundationException "attached_main_sync_pending" instead.
  QCoro::Task<Record> acquire(std::string indexPath, std::string journalPath);
  // Removes the lock file only while it still holds this record's content; always closes the
  // handle and deletes the journal file. Never raises.
  static void release(Record& record) noexcept;
  // The process's start time as the process table prints it; empty when there is none.
  QCoro::Task<std::string> processBirth(pid_t pid);

 private:
  // Clears a stale lock of this journal, else raises.
  QCoro::Task<void> clearStaleLock(std::string lockFile, std::string journalPath);

  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  std::string* m_ownBirth;
};

}  // namespace trevix
