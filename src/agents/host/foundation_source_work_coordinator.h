#pragma once

// The host-wide ledger of source work on this machine: ticket runs, the Main Chat change lane and
// exclusive maintenance each reserve a named slot before they touch repositories and give it back
// when done. It bounds the number of concurrent source workers and lets a waiter learn when a
// slot was given back.
//
// Lifetime: one per agent host coordinator, which owns it and shares it with its schedulers.
// Runs on the engine's event loop; every decision is synchronous, so two users never both pass
// the capacity check for the last slot. When it goes, a waiter still holding the release signal
// sees the future fail as abandoned.

#include "base/async/future.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FoundationSourceWorkCoordinator {
 public:
  static constexpr std::size_t kDefaultCapacity = 10;

  // Reserves `owner` (trimmed) when it holds nothing yet and a slot is free. Never waits. An
  // owner that is blank after trimming throws RivuArgumentError on "owner".
  bool tryReserve(std::string_view owner);
  // Gives back the reservation of `owner` (trimmed), waking every waiter of the release signal.
  // A name that holds nothing changes nothing. Never fails.
  void release(std::string_view owner) noexcept;
  // The names holding a reservation, in the order they reserved.
  const std::vector<std::string>& owners() const { return m_owners; }

  // The most owners at once; kDefaultCapacity while unset. Lowering it below the current number
  // of owners evicts nobody: new reservations are refused until enough have released.
  std::optional<std::size_t> capacity() const { return m_capacity; }
  void setCapacity(std::optional<std::size_t> capacity) { m_capacity = capacity; }

  // What a waiter for a slot awaits: completed by the next release of a held name. Absent until
  // the first successful reservation creates it, and again after each release took it.
  std::optional<Future<>> releaseSignal() const;

 private:
  std::vector<std::string> m_owners;
  std::optional<std::size_t> m_capacity;
  std::optional<Completer<>> m_releaseSignal;
};

}  // namespace trevix
