#include "platform/process/child_process.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <fcntl.h>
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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decodeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
  return -1;
}

int openPidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Collects a program that its ChildProcess no longer watches, so that it leaves no zombie. The
// watch ends with the application at the latest (a program still running then is the system's).
void reapInBackground(pid_t pid, int pidFd) {
  QCoreApplication* application = QCoreApplication::instance();
  const bool onApplicationThread = application && application->thread() == QThread::currentThread();
  auto* notifier = new QSocketNotifier(pidFd, QSocketNotifier::Read,
                                       onApplicationThread ? application : nullptr);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pid, pidFd] {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) return;
    notifier->setEnabled(false);
    ::close(pidFd);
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
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return written;
}

}  // namespace

void ChildProcessDeleter::operator()(ChildProcess* process) const {
  process->deleteLater();
}

ChildProcessStartError::ChildProcessStartError(std::string message)
    : Error("process_start_failed", std::move(message)) {}

ChildProcessHandle ChildProcess::start(const Options& options) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStorage;
  argvStorage.push_back(options.executable);
  argvStorage.insert(argvStorage.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStorage;
  std::set<std::string> overridden;
  for (const auto& [name, value] : options.environment) overridden.insert(name);
  if (options.includeParentEnvironment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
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

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  int reportPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* pair : {outPipe, errPipe, inPipe, reportPipe}) {
      closeFd(pair[0]);
      closeFd(pair[1]);
    }
  };
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(reportPipe, O_CLOEXEC) != 0) {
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
    inPipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inPipe[0] < 0) {
      const int error = errno;
      closeAll();
      facilityFailed("open /dev/null", error);
    }
  }

  const pid_t parentPid = ::getpid();
  const int deathSignal = options.parentDeathSignal;
  const bool ownGroup = options.ownProcessGroup;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    closeAll();
    facilityFailed("fork", error);
  }
  if (pid == 0) {
    // The child: report the failing step's errno through the report pipe, then leave.
    auto report = [&](int stage) {
      const int values[2] = {stage, errno};
      ssize_t ignored = ::write(reportPipe[1], values, sizeof values);
      (void)ignored;
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaultAction, nullptr);
    if (deathSignal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0) report(0);
      if (::getppid() != parentPid) ::_exit(127);
    }
    // Before exec: the parent learns of the start only after it, so the group exists by then.
    if (ownGroup && ::setpgid(0, 0) != 0) report(0);
    if (::dup2(inPipe[0], STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(errPipe[1], STDERR_FILENO) < 0) {
      report(0);
    }
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) report(1);
    ::execve(argv[0], argv.data(), envp.data());
    report(2);
  }

  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);
  closeFd(reportPipe[1]);
  int values[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(reportPipe[0], values, sizeof values);
  } while (got < 0 && errno == EINTR);
  closeFd(reportPipe[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    const std::string reason = errnoText(values[1]);
    if (values[0] == 1) {
      throw ChildProcessStartError("The working folder " + std::string(workingDirectory) +
                                   " is not usable: " + reason);
    }
    throw ChildProcessStartError(reason);
  }

  const int pidFd = openPidFd(pid);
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
  process->m_leadsGroup = ownGroup;
  process->watch(outPipe[0], errPipe[0], options.standardInputPipe ? inPipe[1] : -1, pidFd);
  return process;
}

void ChildProcess::watch(int outFd, int errFd, int inFd, int pidFd) {
  for (int fd : {outFd, errFd, inFd}) {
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
  return hasExited() && hasStandardOutputEnded() && hasStandardErrorEnded();
}

void ChildProcess::onReadable(Stream stream) {
  Pipe& pipe = stream == Stream::Output ? m_out : m_err;
  std::size_t total = 0;
  char buffer[kReadChunk];
  while (pipe.fd >= 0 && total < kMaxReadPerActivation) {
    const ssize_t got = ::read(pipe.fd, buffer, sizeof buffer);
    if (got > 0) {
      total += static_cast<std::size_t>(got);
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
  if (pipe.fd < 0) return;
  pipe.notifier->setEnabled(false);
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
  if (got == 0 && info.si_pid == 0) return;  // not yet
  m_exit.notifier->setEnabled(false);
  closeFd(m_exit.fd);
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
  if (m_in.fd < 0 || m_closeInputWhenDrained) return;
  m_pendingInput.append(bytes);
  flushStandardInput();
}

void ChildProcess::closeStandardInput() {
  if (m_in.fd < 0) return;
  m_closeInputWhenDrained = true;
  if (m_pendingInput.isEmpty()) closeInput();
}

void ChildProcess::flushStandardInput() {
  while (m_in.fd >= 0 && !m_pendingInput.isEmpty()) {
    const ssize_t written = writeWithoutSigpipe(m_in.fd, m_pendingInput.constData(),
                                                static_cast<std::size_t>(m_pendingInput.size()));
    if (written > 0) {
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
  closeFd(m_in.fd);
}

}  // namespace trevix
