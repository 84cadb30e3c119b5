#pragma once

// Cooperative cancellation. A CancellationSource belongs to whoever may cancel; the tokens it
// hands out are cheap copies that work checks or registers callbacks on. Everything runs on one
// loop's thread. Cancelling runs the registered callbacks inline, in registration order, once.
// A registration ends when its CancellationRegistration is destroyed.
//
// Lifetime: the source and its tokens share one state, so a token stays valid after its source is
// gone (and is then never cancelled). A callback lives until it has run or its registration is
// destroyed.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace trevix {

// Thrown by work that stops because its token was cancelled.
class Cancelled : public Error {
 public:
  Cancelled();
};

namespace internal {
struct CancellationState;
}

class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  ~CancellationRegistration();
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;

  // Ends the registration early; the callback is not called afterwards.
  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::weak_ptr<internal::CancellationState> state, std::uint64_t id);

  std::weak_ptr<internal::CancellationState> m_state;
  std::uint64_t m_id = 0;
};

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  bool isCancelled() const;
  // Throws Cancelled when cancelled.
  void throwIfCancelled() const;

  // Calls `callback` on cancellation, or at once when already cancelled.
  [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<internal::CancellationState> state)
      : m_state(std::move(state)) {}

  std::shared_ptr<internal::CancellationState> m_state;
};

class CancellationSource {
 public:
  CancellationSource();

  CancellationToken token() const { return CancellationToken(m_state); }
  bool isCancelled() const;
  // Idempotent.
  void cancel();

 private:
  std::shared_ptr<internal::CancellationState> m_state;
};

}  // namespace trevix
