#pragma once

// What the benchmark programs share: driving a task on the event loop, letting a change reach the
// next frame, medians, worst cases and elapsed times, git run plainly for set-ups, the
// "[--rounds N] [files]" arguments, a main that turns an escaped error into a message and a
// failing exit, the end of a main that finishes the work left on the loop, the prologue that puts
// these together, and a temporary folder of the process's own.

#include "base/async/post.h"

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace trevix::bench {

// Runs the event loop until `task` ends: its value, or its error thrown here.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  auto drive = [](QCoro::Task<T> inner, std::optional<T>* out,
                  std::exception_ptr* failure) -> QCoro::Task<void> {
    try {
      out->emplace(co_await std::move(inner));
    } catch (...) {
      *failure = std::current_exception();
    }
  };
  QCoro::Task<void> driver = drive(std::move(task), &result, &error);
  QEventLoop loop;
  while (!result && !error) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void awaitTask(QCoro::Task<void> task) {
  auto valued = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
    co_await std::move(inner);
    co_return true;
  };
  awaitTask(valued(std::move(task)));
}

// Delivers what is posted and what that starts, a few rounds, so that a change reaches the scene
// before the next frame is drawn; never waits for more events.
inline void settle() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

inline double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// git in `folder` through the shell, for set-ups only: `arguments` are the benchmark's own.
inline void git(const std::filesystem::path& folder, const std::string& arguments) {
  const std::string command = "git -C '" + folder.string() + "' " + arguments + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("git " + arguments + " failed");
}

struct RoundsAndFiles {
  int rounds = 7;
  int files = 10'000;
};

// "[--rounds N] [files]", each at least 1, over `defaults`.
inline RoundsAndFiles roundsAndFiles(int argc, char** argv, RoundsAndFiles defaults = {}) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc) {
      defaults.rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      defaults.files = std::max(1, std::atoi(argument.c_str()));
    }
  }
  return defaults;
}

// Held in a benchmark's main right after its application object: when main ends, the
// deletions and queued calls the measured objects left on the loop run while the application
// still exists, so that what they hold (an embedded server and its temporary folder) ends with
// the program instead of being left behind.
class FinishPendingWorkAtExit {
 public:
  FinishPendingWorkAtExit() = default;
  FinishPendingWorkAtExit(const FinishPendingWorkAtExit&) = delete;
  FinishPendingWorkAtExit& operator=(const FinishPendingWorkAtExit&) = delete;
  ~FinishPendingWorkAtExit() { finishPendingWork(); }
};

// `body()`'s exit status, or 1 with `name` and the message of an error that escaped it.
template <typename Body>
int guardedMain(const char* name, Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name, error.what());
    return 1;
  }
}

// The usual main: the application object (QCoreApplication or QGuiApplication), the work left
// on its loop finished at exit, the "[--rounds N] [files]" arguments over `defaults`, and
// `body(arguments)`'s status, or 1 with `name` and the message of an error that escaped it.
template <typename Application, typename Body>
int benchMain(int& argc, char** argv, const char* name, RoundsAndFiles defaults, Body&& body) {
  Application application(argc, argv);
  const FinishPendingWorkAtExit finishing;
  const RoundsAndFiles arguments = roundsAndFiles(argc, argv, defaults);
  return guardedMain(name, [&] { return body(arguments); });
}

// "trevix-<name>-bench-<process id>" in the temporary folder, made at construction and removed
// with all it holds when it ends, also when the benchmark fails, errors ignored.
class TemporaryRoot {
 public:
  explicit TemporaryRoot(std::string_view name)
      : m_path(std::filesystem::temp_directory_path() /
               ("trevix-" + std::string(name) + "-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(m_path);
  }
  ~TemporaryRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace trevix::bench
