#!/usr/bin/env python3
"""scripts/check-lifetimes against planted trees: a co_await while a locked reference holds the
owner (in its block or in the statement of its condition, after a release only in a branch or
after the owner is taken again), an await on a temporary taken with check() and a coroutine
lambda capturing shared_from_this() are reported with file and line, in every folder; copying
under the lock, handing a task on unawaited, a task that keeps its own owner, letting the owner
go before the wait, a member copied out of the lock, lambdas written under a lock, comments and
strings pass."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes_test import run as run_check  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-lifetimes")


def run(files):
    return run_check(files, script=SCRIPT)


def unit(body):
    return '#include "agents/host/worker.h"\n\nnamespace trevix {\n\n' + body + \
        "\n}  // namespace trevix\n"


CLEAN = {
    # Copies under the lock, awaits without the owner, takes it back afterwards.
    "src/agents/host/copying.cpp": unit(
        "QCoro::Task<void> Worker::refresh() {\n"
        "  const auto guard = weakGuard(this);\n"
        "  std::shared_ptr<Meter> meter;\n"
        "  {\n"
        "    const auto self = guard.lock();\n"
        "    if (!self) co_return;\n"
        "    meter = self->m_meter;\n"
        "  }\n"
        "  co_await meter->refresh();\n"
        "  if (const auto self = guard.lock()) self->notify();\n"
        "}\n"),
    # Hands the owner's task on without awaiting it; the task keeps its owner itself.
    "src/agents/runs/handing.cpp": unit(
        "QCoro::Task<void> Runs::recover(std::weak_ptr<Runs> weak) {\n"
        "  auto step = [weak]() -> QCoro::Task<void> {\n"
        "    if (const auto self = weak.lock()) return self->recoverNow();\n"
        "    return endedTask();\n"
        "  };\n"
        "  co_await step();\n"
        "}\n"
        "\n"
        "QCoro::Task<void> Runs::recoverNow() {\n"
        "  const auto self = shared_from_this();\n"
        "  co_await m_store->settle();\n"
        "}\n"),
    # A lambda written under a lock is a frame of its own; comments and strings are read past.
    "src/agents/turns/listening.cpp": unit(
        "void Turn::listen() {\n"
        "  const auto self = m_guard.lock();\n"
        "  if (!self) return;\n"
        "  // co_await self->step() would hold the owner\n"
        "  log(\"co_await self->step()\");\n"
        "  m_subscription = m_stream.listen([weak = weak_from_this()](Event event) {\n"
        "    launch([weak, event]() -> QCoro::Task<void> { co_await handle(weak, event); });\n"
        "  });\n"
        "}\n"),
    # A plain lambda may keep its owner; only a coroutine lambda may not.
    "src/media/keeping.cpp": unit(
        "void Camera::start() {\n"
        "  m_timer.call([self = shared_from_this()] { self->tick(); });\n"
        "}\n"),
    # Lets the owner go before the wait (also in a nested block) and takes it back after it.
    "src/chat/releasing.cpp": unit(
        "QCoro::Task<void> Chat::send() {\n"
        "  auto self = m_guard.lock();\n"
        "  if (!self) co_return;\n"
        "  if (self->m_pending) {\n"
        "    QCoro::Task<void> saving = self->save();\n"
        "    self.reset();\n"
        "    co_await std::move(saving);\n"
        "    self = m_guard.lock();\n"
        "    if (!self) co_return;\n"
        "  }\n"
        "  self->notify();\n"
        "}\n"),
    # A reference moved away holds nothing at the wait.
    "src/platform/host/moved.cpp": unit(
        "QCoro::Task<Value> handle(std::weak_ptr<Store> weak) {\n"
        "  std::shared_ptr<Store> store = weak.lock();\n"
        "  if (!store) co_return Value();\n"
        "  Future<std::string> resolved = resolve(std::move(store));\n"
        "  co_return Value(co_await resolved);\n"
        "}\n"),
    # A member copied out of the checked owner holds no owner.
    "src/gateway/auth/member.cpp": unit(
        "QCoro::Task<void> Auth::signOut() {\n"
        "  const auto guard = weakGuard(this);\n"
        "  std::shared_ptr<Authentication> authentication = guard.check()->m_authentication;\n"
        "  co_await authentication->signOut();\n"
        "}\n"),
}


class CheckLifetimesTest(unittest.TestCase):
    def test_a_tree_keeping_the_idiom_passes(self):
        self.assertEqual(run(CLEAN), (0, []))

    def test_each_planted_offence_names_its_file_and_line(self):
        cases = [
            ("src/agents/host/block.cpp", unit(
                "QCoro::Task<void> Host::quit() {\n"
                "  const auto guard = weakGuard(this);\n"
                "  const auto self = guard.lock();\n"
                "  if (!self) co_return;\n"
                "  co_await self->disposeSchedulers();\n"
                "}\n"),
             "src/agents/host/block.cpp:9: co_await while `self` (taken with lock() on line 7)"),
            ("src/platform/cache/condition.cpp", unit(
                "QCoro::Task<void> Lease::renew(std::weak_ptr<Lease> weak) {\n"
                "  if (const auto lease = weak.lock()) co_await lease->write();\n"
                "}\n"),
             "src/platform/cache/condition.cpp:6: co_await while `lease` (taken with lock() on "
             "line 6)"),
            ("src/preview/capture.cpp", unit(
                "void Preview::start() {\n"
                "  launch([self = shared_from_this()]() -> QCoro::Task<void> {\n"
                "    co_await self->open();\n"
                "  });\n"
                "}\n"),
             "src/preview/capture.cpp:6: a coroutine lambda captures shared_from_this()"),
            # Every folder is held to the idiom.
            ("src/chat/sending.cpp", unit(
                "QCoro::Task<void> Chat::send() {\n"
                "  const auto self = m_guard.lock();\n"
                "  co_await self->deliver();\n"
                "}\n"),
             "src/chat/sending.cpp:7: co_await while `self` (taken with lock() on line 6)"),
            # A release in one branch leaves the owner held on the other.
            ("src/tickets/branch.cpp", unit(
                "QCoro::Task<void> Commands::queue() {\n"
                "  auto self = m_guard.lock();\n"
                "  if (!self) co_return;\n"
                "  if (self->m_busy) {\n"
                "    self.reset();\n"
                "  }\n"
                "  co_await m_gateway->queue();\n"
                "}\n"),
             "src/tickets/branch.cpp:11: co_await while `self` (taken with lock() on line 6)"),
            # Taken back after the release, the owner is held at the next wait.
            ("src/shell/retaken.cpp", unit(
                "QCoro::Task<void> Hosts::apply() {\n"
                "  auto self = m_guard.lock();\n"
                "  if (!self) co_return;\n"
                "  self.reset();\n"
                "  co_await m_store.write();\n"
                "  self = m_guard.lock();\n"
                "  co_await m_store.flush();\n"
                "}\n"),
             "src/shell/retaken.cpp:11: co_await while `self` (taken with lock() on line 6)"),
            # A temporary taken in the awaited expression holds the owner for the whole wait.
            ("src/preview/temporary.cpp", unit(
                "QCoro::Task<void> Connection::ensureReady() {\n"
                "  const auto guard = weakGuard(this);\n"
                "  QCoro::Task<bool> probing = guard.check()->isReady();\n"
                "  if (co_await std::move(probing)) co_return;\n"
                "  if (co_await guard.check()->isReady()) co_return;\n"
                "}\n"),
             "src/preview/temporary.cpp:9: co_await on an owner taken with lock() or check()"),
        ]
        for path, text, expected in cases:
            with self.subTest(path):
                code, errors = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 2, errors)  # the offence and the summary
                self.assertTrue(errors[0].startswith(expected), errors[0])


if __name__ == "__main__":
    unittest.main()
