#pragma once

// A virtual X server for view tests that need a real window system: Xvfb on a display number it
// picks itself (-displayfd), started by the constructor and stopped (SIGTERM, then reaped) by the
// destructor. When Xvfb is missing or does not come up within a bound, `display()` is empty and
// `failure()` says why.

#include <sys/types.h>
#include <string>

namespace trevix::test {

class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty.
  const std::string& display() const { return m_display; }
  const std::string& failure() const { return m_failure; }

 private:
  void start();

  pid_t m_pid = -1;
  std::string m_display;
  std::string m_failure;
};

}  // namespace trevix::test
