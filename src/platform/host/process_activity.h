#pragma once

// Keeps the machine from idle sleep while the program may host agent work: on Linux, logind's
// "idle:sleep" inhibitor lock over the system bus, held as a descriptor for as long as the
// activity lasts. Where there is no logind (containers, CI) beginning fails silently.
//
// Lifetime: owned by the program's delegate; end() or destruction closes the lock, and a reply
// that arrives after either is closed at once. Runs on the GUI thread's event loop.

#include <memory>
#include <string>

namespace trevix {

class ProcessActivity {
 public:
  virtual ~ProcessActivity() = default;
  // Asks for the lock; a second call while active does nothing.
  virtual void begin(std::string reason) = 0;
  virtual void end() = 0;
};

class LogindIdleInhibitor final : public ProcessActivity {
 public:
  LogindIdleInhibitor();
  ~LogindIdleInhibitor() override;
  LogindIdleInhibitor(const LogindIdleInhibitor&) = delete;
  LogindIdleInhibitor& operator=(const LogindIdleInhibitor&) = delete;

  void begin(std::string reason) override;
  void end() override;
  // Whether logind has granted the lock (and it is still held).
  bool isHeld() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
