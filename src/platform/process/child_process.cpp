/*
 * Starts a program with pipes on its standard streams and reports its output and exit as Qt
 * signals on the starting thread's event loop. start() builds the arguments and environment, opens
 * the pipes, picks one of two spawn routes and hands the descriptors to watch(), which puts a
 * notifier on each. Output and exit arrive independently, so completeness is judged from the two
 * closed output descriptors plus the stored exit code. An exited program stays uncollected until
 * the destructor runs; one still running then is passed to a detached notifier.
 */
#include "platform/process/child_process.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <set>

extern char** environ;

namespace trevix {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds one notifier activation so that a chatty program cannot starve the loop.
constexpr std::size_t kMaxReadPerActivation = 1024 * 1024;

std::string errnoText(int error) {
  return std::strerror(error);
}

[[noreturn]] void facilityFailed(const char* what, int error) {
  throw Error("process_facility_failed",
              std::string("The process facility failed (") + what + "): " + errnoText(error) + ".");
}

// Resets the caller's variable to -1, so a second call on it does nothing; the cleanup paths in
// start() rely on this.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An exit with code 3 gives 3, and an end by SIGKILL (9) gives -9, with or without a core dump.
int decodeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return -1;
}

// A pidfd becomes readable when its process ends, which lets a socket notifier report the exit.
// The kernel opens it close-on-exec, so programs started later do not inherit it.
int openPidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Everything a start needs, prepared before it: the child side makes no allocation.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // may be null
  // These three are close-on-exec; the copies that dup2 puts on 0, 1 and 2 are not, so only the
  // copies survive the exec.
  int inFd;
  int outFd;
  int errFd;
  bool ownGroup;
  // Used by spawnWatched alone; start() takes the spawnPlain route only when this is 0.
  int deathSignal;
};

enum class SpawnStage { Facility, WorkingDirectory, Program };
struct SpawnFailure {
  int error = 0;  // 0: started
  SpawnStage stage = SpawnStage::Program;
  const char* facility = "posix_spawn";
};

// posix_spawn reports one errno for every step; a working folder that cannot be entered is told
// apart here, as the caller words it differently from a program that cannot run.
SpawnFailure classifiedSpawnFailure(const SpawnPlan& plan, int error) {
  // The folder is examined after the failed start. If it passes every check, the original error is
  // put down to the program.
  if (plan.workingDirectory != nullptr) {
    struct stat folder {};
    if (::stat(plan.workingDirectory, &folder) != 0) {
      return {.error = errno, .stage = SpawnStage::WorkingDirectory};
    }
    // stat() succeeds on a plain file and so reports no error of its own; ENOTDIR is supplied by
    // hand.
    if (!S_ISDIR(folder.st_mode)) return {.error = ENOTDIR, .stage = SpawnStage::WorkingDirectory};
    if (::access(plan.workingDirectory, X_OK) != 0) {
      return {.error = errno, .stage = SpawnStage::WorkingDirectory};
    }
  }
  return {.error = error, .stage = SpawnStage::Program};
}

// The ordinary start: posix_spawn shares the caller's memory with the child until the exec, so
// its cost does not grow with the size of the application (fork copies every page table). It
// returns once the program runs, so its own process group exists by then.
SpawnFailure spawnPlain(const SpawnPlan& plan, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return {.error = error, .stage = SpawnStage::Facility};
  }
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {.error = error, .stage = SpawnStage::Facility};
  }
  // The signal mask and ignored signals are inherited across an exec, so the program is given an
  // empty mask and default actions in place of the application's.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  // These calls return their error instead of setting errno. The first failure skips the remaining
  // setup and is reported below as a Facility failure.
  int error = posix_spawnattr_setflags(&attributes, flags);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group whose id is the child's own pid: a program with pid 1234 leads group
  // 1234, which signalGroup() addresses as -1234.
  if (error == 0 && plan.ownGroup) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, plan.inFd, STDIN_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, plan.outFd, STDOUT_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, plan.errFd, STDERR_FILENO);
  if (error == 0 && plan.workingDirectory != nullptr) {
    error = posix_spawn_file_actions_addchdir_np(&actions, plan.workingDirectory);
  }
  SpawnFailure failure;
  if (error != 0) {
    failure = {.error = error, .stage = SpawnStage::Facility};
  } else if (const int spawned = ::posix_spawn(&pid, plan.path, &actions, &attributes, plan.argv,
                                               plan.envp);
             spawned != 0) {
    failure = classifiedSpawnFailure(plan, spawned);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failure;
}

// The child side of spawnWatched, on the caller's memory while the caller waits: only system
// calls, and the outcome written into `failure` before leaving.
[[noreturn]] void runWatchedChild(const SpawnPlan& plan, pid_t parentPid,
                                  volatile SpawnFailure& failure) {
  // Storing the stage first leaves errno untouched. _exit() skips exit handlers and stdio
  // flushing, which would otherwise act on the memory shared with the parent.
  const auto fail = [&failure](SpawnStage stage) {
    failure.stage = stage;
    failure.error = errno;
    ::_exit(127);
  };
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  // Results are ignored because SIGKILL and SIGSTOP refuse a change of action.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaultAction, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, plan.deathSignal) != 0) fail(SpawnStage::Program);
  // The parent may have ended before the death signal was armed.
  if (::getppid() != parentPid) ::_exit(127);
  // The caller of vfork resumes only after the exec or exit, so the group exists by the time
  // start() returns.
  if (plan.ownGroup && ::setpgid(0, 0) != 0) fail(SpawnStage::Program);
  if (::dup2(plan.inFd, STDIN_FILENO) < 0 || ::dup2(plan.outFd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.errFd, STDERR_FILENO) < 0) {
    fail(SpawnStage::Program);
  }
  if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) {
    fail(SpawnStage::WorkingDirectory);
  }
  // Unblocked only now that default actions are in place. Without this step the program would
  // inherit the fully blocked mask.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(SpawnStage::Program);
  ::_exit(127);  // not reached: fail() leaves
}

// A start with a parent-death signal, which posix_spawn cannot arm: vfork, which also shares the
// caller's memory instead of copying it. Every signal stays blocked until the child has reset
// its handlers, so that none of the application's runs on the shared memory.
SpawnFailure spawnWatched(const SpawnPlan& plan, pid_t& pid) {
  // Taken before the fork, so that the child can tell from a different getppid() that its parent
  // has already ended.
  const pid_t parentPid = ::getpid();
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The child writes this through the shared memory; volatile keeps the compiler from assuming
  // that it still holds its initial values after vfork returns.
  volatile SpawnFailure failure;
  const pid_t child = ::vfork();
  if (child == 0) runWatchedChild(plan, parentPid, failure);
  // Saved before the next call can change errno; it has a meaning only when child is negative.
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return {.error = forkError, .stage = SpawnStage::Facility, .facility = "vfork"};
  // The child has either reached its exec or left by now, so the outcome is final. A failed child
  // is collected here because no ChildProcess will be created for it.
  if (failure.error != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return {.error = failure.error, .stage = failure.stage};
  }
  pid = child;
  return {};
}

// Collects a program that its ChildProcess no longer watches, so that it leaves no zombie. The
// watch ends with the application at the latest (a program still running then is the system's).
void reapInBackground(pid_t pid, int pidFd) {
  // A QObject's parent must live in the same thread, so the application becomes the parent only
  // when this runs on its thread.
  QCoreApplication* application = QCoreApplication::instance();
  const bool onApplicationThread = application && application->thread() == QThread::currentThread();
  auto* notifier = new QSocketNotifier(pidFd, QSocketNotifier::Read,
                                       onApplicationThread ? application : nullptr);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pid, pidFd] {
    int status = 0;
    // Zero means the program is still running and the notifier stays armed; a collected pid or an
    // error ends the watch.
    if (::waitpid(pid, &status, WNOHANG) == 0) return;
    // Disabled before the close, so that it does not go on watching a descriptor number that may
    // be given out again.
    notifier->setEnabled(false);
    ::close(pidFd);
    // Deferred because this code runs inside the notifier's own signal.
    notifier->deleteLater();
  });
}

// Writes without letting a closed reader raise SIGPIPE in the application: the signal is blocked
// for this thread, and one that became pending is consumed before unblocking.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet;
  sigset_t previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // A SIGPIPE that was pending before the write is not ours, so it is remembered here and left in
  // place below.
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int writeError = errno;
  // The zero timeout makes the wait take the signal if it is pending and return at once if it is
  // not.
  if (written < 0 && writeError == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Restored because the calls above may change errno, and flushStandardInput() uses it to tell a
  // full pipe from a lost reader.
  errno = writeError;
  return written;
}

}  // namespace

// The object outlives its handle until the event loop performs the deletion, so its signals can
// still fire in between.
void ChildProcessDeleter::operator()(ChildProcess* process) const {
  process->deleteLater();
}

ChildProcessStartError::ChildProcessStartError(std::string message)
    : Error("process_start_failed", std::move(message)) {}

ChildProcessHandle ChildProcess::start(const Options& options) {
  std::vector<std::string> argvStorage;
  argvStorage.push_back(options.executable);
  argvStorage.insert(argvStorage.end(), options.arguments.begin(), options.arguments.end());
  // Pointers are taken only once argvStorage is complete: growing the vector could move the
  // strings and leave the pointers dangling. The same holds for envStorage and envp.
  std::vector<char*> argv;
  for (std::string& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStorage;
  // Inherited entries with an overridden name are left out, since a name listed twice would leave
  // the choice to the program. With PATH=/a inherited and PATH=/b in the options, only PATH=/b is
  // passed.
  std::set<std::string> overridden;
  for (const auto& [name, value] : options.environment) overridden.insert(name);
  if (options.includeParentEnvironment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // An entry without "=" counts as all name, because substr() cuts the npos length at the end
      // of the text.
      const std::string name(text.substr(0, text.find('=')));
      if (overridden.count(name) == 0) envStorage.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.environment) envStorage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const char* workingDirectory =
      options.workingDirectory ? options.workingDirectory->c_str() : nullptr;

  // -1 marks an end that is not open, so closeAll() can run after any of the steps below.
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* pair : {outPipe, errPipe, inPipe}) {
      closeFd(pair[0]);
      closeFd(pair[1]);
    }
  };
  // The flag is set at creation because a program started by another thread in between would
  // otherwise inherit a write end and hold back the end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    closeAll();
    facilityFailed("pipe", error);
  }
  if (options.standardInputPipe) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      const int error = errno;
      closeAll();
      facilityFailed("pipe", error);
    }
  } else {
    // Only the read end is filled here; inPipe[1] stays -1.
    inPipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inPipe[0] < 0) {
      const int error = errno;
      closeAll();
      facilityFailed("open /dev/null", error);
    }
  }

  const SpawnPlan plan{.path = argv[0],
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .workingDirectory = workingDirectory,
                       .inFd = inPipe[0],
                       .outFd = outPipe[1],
                       .errFd = errPipe[1],
                       .ownGroup = options.ownProcessGroup,
                       .deathSignal = options.parentDeathSignal};
  pid_t pid = -1;
  const SpawnFailure failure = options.parentDeathSignal != 0 ? spawnWatched(plan, pid)
                                                              : spawnPlain(plan, pid);
  // The parent must drop its copies of the child's ends. Holding a write end would keep the output
  // from ever reaching end of file, and holding the read end would hide that the program stopped
  // reading its input.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);
  if (failure.error != 0) {
    closeAll();
    if (failure.stage == SpawnStage::Facility) facilityFailed(failure.facility, failure.error);
    if (failure.stage == SpawnStage::WorkingDirectory) {
      throw ChildProcessStartError("The working folder " + std::string(workingDirectory) +
                                   " is not usable: " + errnoText(failure.error));
    }
    throw ChildProcessStartError(errnoText(failure.error));
  }

  // The child is still uncollected, so its pid names the right process even if it has already
  // ended.
  const int pidFd = openPidFd(pid);
  // Without a pidfd the exit could not be watched, so the program just started is killed and
  // collected before the error is thrown.
  if (pidFd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    facilityFailed("pidfd_open", error);
  }
  ChildProcessHandle process(new ChildProcess());
  process->m_pid = pid;
  process->m_leadsGroup = options.ownProcessGroup;
  process->watch(outPipe[0], errPipe[0], options.standardInputPipe ? inPipe[1] : -1, pidFd);
  return process;
}

void ChildProcess::watch(int outFd, int errFd, int inFd, int pidFd) {
  for (int fd : {outFd, errFd, inFd}) {
    // onReadable() reads until the pipe is empty and flushStandardInput() writes until it is full,
    // so both need calls that do not block. The program's own ends keep their blocking mode.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  m_out.fd = outFd;
  m_out.notifier = new QSocketNotifier(outFd, QSocketNotifier::Read, this);
  connect(m_out.notifier, &QSocketNotifier::activated, this,
          [this] { onReadable(Stream::Output); });
  m_err.fd = errFd;
  m_err.notifier = new QSocketNotifier(errFd, QSocketNotifier::Read, this);
  connect(m_err.notifier, &QSocketNotifier::activated, this, [this] { onReadable(Stream::Error); });
  if (inFd >= 0) {
    m_in.fd = inFd;
    m_in.notifier = new QSocketNotifier(inFd, QSocketNotifier::Write, this);
    // An idle pipe with room counts as writable and would wake the loop without end, so this
    // notifier is on only while queued input waits for room.
    m_in.notifier->setEnabled(false);
    connect(m_in.notifier, &QSocketNotifier::activated, this, [this] { flushStandardInput(); });
  }
  m_exit.fd = pidFd;
  m_exit.notifier = new QSocketNotifier(pidFd, QSocketNotifier::Read, this);
  connect(m_exit.notifier, &QSocketNotifier::activated, this, [this] { onExitReadable(); });
}

ChildProcess::~ChildProcess() {
  for (Pipe* pipe : {&m_out, &m_err, &m_in}) {
    if (pipe->notifier) pipe->notifier->setEnabled(false);
    closeFd(pipe->fd);
  }
  int status = 0;
  if (m_exit.fd >= 0) {
    m_exit.notifier->setEnabled(false);
    // Zero means still running: the pidfd then passes to the background watch, which closes it.
    // Otherwise this call has collected the program.
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      reapInBackground(m_pid, m_exit.fd);
    } else {
      ::close(m_exit.fd);
    }
    m_exit.fd = -1;
  } else if (m_pid > 0) {
    // Seen to exit but kept uncollected until now.
    while (::waitpid(m_pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::isComplete() const {
  // A process started by the program can hold the output pipes open after the program's exit, so
  // the exit alone does not mean that all output has arrived.
  return hasExited() && hasStandardOutputEnded() && hasStandardErrorEnded();
}

void ChildProcess::onReadable(Stream stream) {
  Pipe& pipe = stream == Stream::Output ? m_out : m_err;
  std::size_t total = 0;
  char buffer[kReadChunk];
  // The descriptor is checked on every pass because a receiver may call closeOutputStreams().
  // Sixteen full reads of 64 KiB reach the 1 MiB limit; the notifier fires again for what is left.
  while (pipe.fd >= 0 && total < kMaxReadPerActivation) {
    const ssize_t got = ::read(pipe.fd, buffer, sizeof buffer);
    if (got > 0) {
      total += static_cast<std::size_t>(got);
      // The bytes are copied out of the stack buffer, so a receiver may keep them.
      const QByteArray bytes(buffer, static_cast<qsizetype>(got));
      if (stream == Stream::Output) {
        Q_EMIT standardOutputRead(bytes);
      } else {
        Q_EMIT standardErrorRead(bytes);
      }
      continue;
    }
    if (got == 0) {
      endStream(stream, QString());
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    endStream(stream, QString::fromStdString(errnoText(errno)));
    return;
  }
}

void ChildProcess::endStream(Stream stream, const QString& error) {
  Pipe& pipe = stream == Stream::Output ? m_out : m_err;
  // Lets a stream end only once, as when closeOutputStreams() follows an end of file already
  // reported.
  if (pipe.fd < 0) return;
  pipe.notifier->setEnabled(false);
  // Closed before the signals, so that receivers asking isComplete() already see this stream as
  // ended.
  closeFd(pipe.fd);
  if (stream == Stream::Output) {
    Q_EMIT standardOutputEnded(error);
  } else {
    Q_EMIT standardErrorEnded(error);
  }
  Q_EMIT stateChanged();
}

void ChildProcess::closeOutputStreams() {
  endStream(Stream::Output, QString());
  endStream(Stream::Error, QString());
}

void ChildProcess::onExitReadable() {
  // WNOWAIT: the status is read but the program stays uncollected until this object goes away,
  // so that its id cannot name another process (or group) meanwhile.
  siginfo_t info{};
  int got;
  do {
    got = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  // When nothing has exited, waitid() succeeds with si_pid at 0, which sets this case apart from a
  // real exit.
  if (got == 0 && info.si_pid == 0) return;  // not yet
  m_exit.notifier->setEnabled(false);
  closeFd(m_exit.fd);
  // Stored before the signals, so that hasExited() and exitCode() already answer in their
  // receivers. A failed wait is recorded as -1 and also ends the watch.
  m_exitCode = got == 0 ? decodeStatus(info) : -1;
  Q_EMIT exited(*m_exitCode);
  Q_EMIT stateChanged();
}

bool ChildProcess::sendSignal(int signal) {
  if (hasExited()) return false;
  return ::kill(m_pid, signal) == 0;
}

bool ChildProcess::signalGroup(int signal) {
  if (!m_leadsGroup) return false;
  return ::kill(-m_pid, signal) == 0;
}

void ChildProcess::writeStandardInput(const QByteArray& bytes) {
  // Bytes offered after closeStandardInput() are ignored too, even while earlier ones are still
  // being written.
  if (m_in.fd < 0 || m_closeInputWhenDrained) return;
  m_pendingInput.append(bytes);
  flushStandardInput();
}

void ChildProcess::closeStandardInput() {
  if (m_in.fd < 0) return;
  m_closeInputWhenDrained = true;
  // With input still queued, the close is left to flushStandardInput(), which performs it once the
  // queue is empty.
  if (m_pendingInput.isEmpty()) closeInput();
}

void ChildProcess::flushStandardInput() {
  while (m_in.fd >= 0 && !m_pendingInput.isEmpty()) {
    const ssize_t written = writeWithoutSigpipe(m_in.fd, m_pendingInput.constData(),
                                                static_cast<std::size_t>(m_pendingInput.size()));
    if (written > 0) {
      // A pipe may take only a part: of 100000 queued bytes, room for 65536 leaves 34464 for the
      // next pass.
      m_pendingInput.remove(0, written);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      m_in.notifier->setEnabled(true);
      return;
    }
    // The reader is gone: what is left can never be delivered.
    m_pendingInput.clear();
    closeInput();
    return;
  }
  if (m_in.notifier) m_in.notifier->setEnabled(false);
  if (m_closeInputWhenDrained) closeInput();
}

void ChildProcess::closeInput() {
  if (m_in.notifier) m_in.notifier->setEnabled(false);
  // With our write end closed, the program reads end of file once it has consumed what the pipe
  // still holds.
  closeFd(m_in.fd);
}

}  // namespace trevix
