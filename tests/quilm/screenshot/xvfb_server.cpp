/*
 * Spawns Xvfb with the write end of a pipe as its standard output and reads back the display
 * number it prints. The constructor does all of this and blocks until the number arrives, the pipe
 * ends or a wait times out. Each way out of start() leaves exactly one of m_display and m_failure
 * filled. A server that ran but reported nothing usable keeps its m_pid, so the destructor still
 * stops it.
 */
#include "xvfb_server.h"

#include <QtCore/QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <iterator>

extern char** environ;

namespace trevix::test {

namespace {

// Xvfb writes its display number once it accepts clients; a cold start takes well under this.
constexpr int kStartBoundMs = 20000;

}  // namespace

XvfbServer::XvfbServer() {
  start();
}

XvfbServer::~XvfbServer() {
  // Without a child m_pid is -1, and kill(-1, ...) would signal every process this user may
  // signal.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child as a zombie.
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void XvfbServer::start() {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (program.isEmpty()) {
    m_failure = "Xvfb is not installed (scripts/setup installs the xvfb package)";
    return;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    m_failure = std::string("no pipe for Xvfb: ") + std::strerror(errno);
    return;
  }
  const std::string path = program.toStdString();
  // The display number comes back on the pipe, as the server's standard output.
  std::string arguments[] = {path, "-displayfd",   "1",         "-screen",
                             "0",  "1600x1200x24", "-nolisten", "tcp"};
  // The eight pointers refer into arguments, so that array must stay alive and unchanged until the
  // spawn; a ninth slot holds the terminating null.
  char* argv[std::size(arguments) + 1];
  for (std::size_t i = 0; i < std::size(arguments); ++i) argv[i] = arguments[i].data();
  argv[std::size(arguments)] = nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    m_pid = -1;
    ::close(fds[0]);
    m_failure = std::string("Xvfb could not start: ") + std::strerror(spawned);
    return;
  }

  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  // The number may arrive in pieces: "4" and then "2\n" give ":42". Only the newline shows that it
  // is complete.
  while (number.empty() || number.back() != '\n') {
    const int ready = ::poll(&readable, 1, kStartBoundMs);
    if (ready < 0 && errno == EINTR) continue;
    char buffer[16];
    // A timeout counts as zero bytes, like end of file. The parent has closed its own write end,
    // so a server that exits early ends the read at once.
    const ssize_t got = ready > 0 ? ::read(fds[0], buffer, sizeof buffer) : 0;
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    m_failure = "Xvfb did not report a display";
    return;
  }
  m_display = ":" + number;
}

}  // namespace trevix::test
