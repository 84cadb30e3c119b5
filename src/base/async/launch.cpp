/*
 * Adopts tasks that no caller awaits: both overloads here end in watch(), which awaits the task
 * and sorts its outcome into quiet success, quiet disposal or a handler call, with the log as last
 * resort.
 */
#include "base/async/launch.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

namespace trevix {

void logBackgroundFailure(const std::string& what, const std::exception_ptr& error) {
  qWarning().noquote() << QString::fromStdString("Trevix Rivu could not " + what + ": " +
                                                 describeException(error));
}

namespace {

QCoro::Task<void> watch(QCoro::Task<void> task, ErrorHandler onError) {
  // Carried out of the catch block, so onError runs after the task's exception has been handled,
  // and its own throw meets the separate try below.
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (const OwnerDisposed&) {
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  try {
    onError(error);
  } catch (...) {
    logBackgroundFailure("handle a background failure", std::current_exception());
  }
}

}  // namespace

OwnerDisposed::OwnerDisposed()
    : Error("owner_disposed", "The object that started this work has been disposed.") {}

QCoro::Task<void> endedTask() {
  co_return;
}

void launch(QCoro::Task<void> task, std::string what) {
  launch(std::move(task),
         [what = std::move(what)](std::exception_ptr error) { logBackgroundFailure(what, error); });
}

void launch(QCoro::Task<void> task, ErrorHandler onError) {
  watch(std::move(task), std::move(onError));
}

}  // namespace trevix
