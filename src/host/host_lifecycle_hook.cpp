/*
 * Asks the host side over a method channel to prepare for quitting, then signals the processes
 * still running. prepareForQuit() sends its request through call() under a time limit. Each of its
 * two steps catches its own exceptions, so a failed or late answer cannot keep the second from
 * running.
 */
#include "host_lifecycle_hook.h"

#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/error.h"
#include "platform/process/process_table.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace trevix {

HostLifecycleHook::HostLifecycleHook(std::shared_ptr<ChannelHub> channels, Clock& clock,
                                     ProcessTable& table, EndProcessGroups endProcessGroups)
    : m_channels(std::move(channels)),
      m_clock(clock),
      m_endProcessGroups(std::move(endProcessGroups)) {
  if (!m_endProcessGroups) {
    // Holds `table` by reference, so it must outlive this hook's calls.
    m_endProcessGroups = [&table]() { return terminateChildProcessGroups(table); };
  }
}

QCoro::Task<Value> HostLifecycleHook::call(std::string method) {
  // Lives in the coroutine's frame until the answer arrives, which is why the call is awaited
  // here.
  const MethodChannel channel(*m_channels, kChannel);
  co_return co_await channel.invokeMethod(std::move(method));
}

QCoro::Task<bool> HostLifecycleHook::prepareForQuit() {
  bool answered = false;
  try {
    const Value answer =
        co_await withTimeout(m_clock, kPreparationLimit, call(kPrepareForTermination));
    // Any other answer, even in time, leaves the result false without a message.
    answered = answer == Value(true);
  } catch (const MissingChannelHandler&) {
    // No account ever hosted here: there is nothing to prepare.
    answered = true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trevix-rivu: the host did not prepare for termination: %s\n",
                 error.what());
  }
  try {
    co_await m_endProcessGroups();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trevix-rivu: could not end the agent processes: %s\n", error.what());
  }
  co_return answered;
}

QCoro::Task<void> HostLifecycleHook::terminateChildProcessGroups(ProcessTable& table) {
  const auto entries = co_await table.list();
  if (!entries) co_return;
  const pid_t self = ::getpid();
  for (const ProcessTableEntry& entry : *entries) {
    // Only direct children match. A pid of 0 would signal this process's own group, and -1 nearly
    // every process of the user.
    if (entry.parentPid == self && entry.pid > 0) ::kill(entry.pid, SIGTERM);
  }
}

}  // namespace trevix
