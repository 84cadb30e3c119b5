#!/usr/bin/env python3
"""scripts/check-coroutine-returns against planted trees: a co_return that hands back a member
is reported with its file and line, and copies, calls and moves pass."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes_test import run as run_check  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-coroutine-returns")


def run(files):
    return run_check(files, script=SCRIPT)


CLEAN = {
    "src/base/holder.cpp": "QCoro::Task<std::string> Holder::name() {\n"
                           "  co_return copied(m_name);\n}\n",
    "src/platform/other.cpp": "  co_return std::move(m_pending);\n"
                              "  co_return m_fallback->listTurns(threadId);\n"
                              "  co_return m_camera ? m_camera->zoom() : 1.0;\n"
                              "  co_return self->storedStatuses();\n"
                              "  co_return std::optional<Value>(m_data);\n"
                              "  co_return value;\n"
                              "  co_return *found;\n"
                              "  // co_return m_name; would move it away\n",
    "tests/support/fake.h": "  QCoro::Task<double> zoom() override { co_return copied(m_zoom); }\n",
}


class CheckCoroutineReturnsTest(unittest.TestCase):
    def test_a_tree_without_member_returns_passes(self):
        self.assertEqual(run(CLEAN), (0, []))

    def test_each_member_return_names_its_file_and_line(self):
        cases = [
            ("src/gateway/cache.cpp", "\n  co_return m_value;\n", "src/gateway/cache.cpp:2: "),
            ("src/platform/git/t.cpp", "  if (!x) co_return *m_mergeBaseOption;\n",
             "src/platform/git/t.cpp:1: "),
            ("src/agents/host/c.cpp", "co_return *m_lease.generation.latestCheckpoint;\n",
             "src/agents/host/c.cpp:1: "),
            ("src/shell/p.cpp", "  co_return self->m_state.name;\n", "src/shell/p.cpp:1: "),
            ("src/chat/q.cpp", "  co_return this->m_items[key];\n", "src/chat/q.cpp:1: "),
            ("tests/media/fake.cpp", "{ co_return m_script->minZoom; }\n",
             "tests/media/fake.cpp:1: "),
            ("bench/b.cpp", "  co_return m_rows;\n", "bench/b.cpp:1: "),
        ]
        for path, text, expected in cases:
            with self.subTest(path):
                code, errors = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 2, errors)  # the offence and the summary
                self.assertTrue(errors[0].startswith(expected), errors[0])
                self.assertIn("copied(", errors[0])


if __name__ == "__main__":
    unittest.main()
