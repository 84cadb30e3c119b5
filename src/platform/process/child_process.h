#pragma once

// A started program with pipes for its standard streams, watched on the event loop of the thread
// that started it: QSocketNotifiers on the read ends and on a pidfd for its exit (no polling).
//
// Lifetime: owned by the caller and used on the loop that started it. Its exit status is read
// without collecting the program, so the process id (and the id of a group it leads) cannot be
// reused while the object lives; destroying it collects the program, closes our ends of the
// pipes and never kills anything (a program still running is collected in the background when it
// exits).

#include "base/error.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace trevix {

// The operating system refused to start the program; message() is its explanation.
class ChildProcessStartError : public Error {
 public:
  explicit ChildProcessStartError(std::string message);
};

class ChildProcess;

// Deletes on the event loop: a run may end inside one of the process's own signals.
struct ChildProcessDeleter {
  void operator()(ChildProcess* process) const;
};
using ChildProcessHandle = std::unique_ptr<ChildProcess, ChildProcessDeleter>;

class ChildProcess : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::string executable;  // absolute; run directly, never through a shell
    std::vector<std::string> arguments;
    std::optional<std::string> workingDirectory;
    std::vector<std::pair<std::string, std::string>> environment;  // added; these win
    bool includeParentEnvironment = true;
    bool standardInputPipe = false;  // otherwise the program reads /dev/null
    int parentDeathSignal = 0;       // sent to the program when the starting thread ends
    // The program leads a process group of its own, so that everything it starts and leaves in
    // that group can be signalled at once (signalGroup()).
    bool ownProcessGroup = false;
  };

  // Throws ChildProcessStartError when the program cannot be started (missing executable, no
  // permission, missing working folder), and trevix::Error "process_facility_failed" when the
  // pipes or the exit watch cannot be set up.
  static ChildProcessHandle start(const Options& options);

  ~ChildProcess() override;

  pid_t pid() const { return m_pid; }
  bool hasExited() const { return m_exitCode.has_value(); }
  // The exit code, or the negated signal number for a program ended by a signal.
  std::optional<int> exitCode() const { return m_exitCode; }
  bool hasStandardOutputEnded() const { return m_out.fd < 0; }
  bool hasStandardErrorEnded() const { return m_err.fd < 0; }
  // Exited and both output streams at end of file (or failed).
  bool isComplete() const;

  // Queues bytes for the program's standard input; written without blocking the loop. Ignored
  // when there is no input pipe or it was closed.
  void writeStandardInput(const QByteArray& bytes);
  // Closes the input pipe once everything queued has been written.
  void closeStandardInput();

  // Sends `signal` to the program itself. Refused (false) once its exit has been seen.
  bool sendSignal(int signal);
  // Sends `signal` to every process of the program's own group, also after the program exited
  // (its uncollected exit keeps the group's id reserved). False without ownProcessGroup or when
  // nothing received it.
  bool signalGroup(int signal);

  // Stops delivering output; the pipes are closed and their ends count as reached.
  void closeOutputStreams();

 Q_SIGNALS:
  void standardOutputRead(const QByteArray& bytes);
  void standardErrorRead(const QByteArray& bytes);
  // `error` is empty at a clean end of file, else the read failure's description.
  void standardOutputEnded(const QString& error);
  void standardErrorEnded(const QString& error);
  void exited(int exitCode);
  // Any of the above happened.
  void stateChanged();

 private:
  struct Pipe {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
  };
  enum class Stream { Output, Error };

  ChildProcess() = default;
  void watch(int outFd, int errFd, int inFd, int pidFd);
  void onReadable(Stream stream);
  void endStream(Stream stream, const QString& error);
  void onExitReadable();
  void flushStandardInput();
  void closeInput();

  pid_t m_pid = -1;
  bool m_leadsGroup = false;
  std::optional<int> m_exitCode;
  Pipe m_out;
  Pipe m_err;
  Pipe m_in;
  Pipe m_exit;  // the pidfd
  QByteArray m_pendingInput;
  bool m_closeInputWhenDrained = false;
};

}  // namespace trevix
