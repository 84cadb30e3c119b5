/*
 * Carries a termination signal out of the handler and into the Qt event loop. The handler writes
 * the signal number as one byte to a socket pair, the notifier on the other end wakes the loop,
 * and the byte comes out as terminationRequested. The pair is process-wide, so only one object may
 * exist at a time.
 */
#include "termination_signals.h"

#include <QtCore/QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace trevix {

namespace {

// Written only by the signal handler and read by the loop: the one place a handler may reach.
int signalPipe[2] = {-1, -1};

void onSignal(int signalNumber) {
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
  // Installed last, once the pair and notifier exist, so the handler has somewhere to write.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signalNumber, &action, nullptr);
  }
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  // Default handling returns before the descriptors close, so no late signal writes to a closed
  // one.
  action.sa_handler = SIG_DFL;
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signalNumber, &action, nullptr);
  }
  if (signalPipe[0] >= 0) {
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }
}

void TerminationSignals::onReadable() {
  unsigned char byte = 0;
  if (::read(signalPipe[0], &byte, 1) == 1) Q_EMIT terminationRequested(byte);
}

}  // namespace trevix
