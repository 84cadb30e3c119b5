#!/usr/bin/env python3
"""scripts/check-includes against planted trees: each offence is reported with its file, line
and rule, and a tree that keeps the rules passes."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-includes")


def run(files):
    """Writes `files` (path -> text) into a fresh tree and checks it: (exit code, stderr lines)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True,
                              check=False)
        return done.returncode, [line for line in done.stderr.splitlines() if line]


CLEAN = {
    "src/base/value.h": '#pragma once\n#include <string>\n#include "base/error.h"\n',
    "src/models/rivu_ticket.h": '#include "base/value.h"\n#include "models/record.h"\n',
    "src/platform/git/lane.cpp": '#include "platform/git/lane.h"\n#include "models/rivu_ticket.h"\n',
    "src/backend/api/store.h": '#include "base/value.h"\n',
    "src/backend/embedded/server/store.cpp": '#include "backend/api/store.h"\n',
    "src/gateway/core/failure.h": '#include "backend/api/store.h"\n#include "platform/git/lane.h"\n',
    "src/chat/chat_provider.h": '#include "shell/adapter.h"\n#include "gateway/core/failure.h"\n',
    "src/shell/engine.cpp": '#include "backend/embedded/server/store.h"\n',
    "src/host/main.cpp": '#include "chat/chat_provider.h"\n#include "tickets/board.h"\n',
    # A test may stand the embedded backend in for the interface its layer uses.
    "tests/gateway/failure_test.cpp": '#include "backend/embedded/server/store.h"\n'
                                      '#include "support/run_task.h"\n',
    "tests/backend/api/value_test.cpp": '#include "backend/embedded/shared/codec.h"\n',
    "tests/platform/helpers.h": '#include "platform/helpers.h"\n',
    "tools/agent_cli/main.cpp": '#include "base/value.h"\n#include <QtCore/QFile>\n',
    # An agent client uses what the clients share and its own folder.
    "src/agents/runtimes/claude/client.cpp": '#include "agents/runtimes/agent_client.h"\n'
                                             '#include "agents/runtimes/claude/session.h"\n'
                                             '#include "../agent_event.h"\n',
    # Tests may drive both clients.
    "tests/agents/runtimes/clients_test.cpp": '#include "agents/runtimes/claude/client.h"\n'
                                              '#include "agents/runtimes/codex/client.h"\n',
    "bench/anything.cpp": '#include "host/main.h"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        code, errors = run(CLEAN)
        self.assertEqual((code, errors), (0, []))

    def test_each_planted_offence_names_its_file_line_and_rule(self):
        cases = [
            ("src/models/rivu_run.h", '#pragma once\n\n#include "platform/git/lane.h"\n',
             'src/models/rivu_run.h:3: includes "platform/git/lane.h": models may use base;'),
            ("src/base/log.cpp", '#include <models/rivu_ticket.h>\n',
             'src/base/log.cpp:1: includes <models/rivu_ticket.h>: base may use nothing'),
            ("src/platform/paths/p.cpp", '#include "../../gateway/core/failure.h"\n',
             'src/platform/paths/p.cpp:1: includes "../../gateway/core/failure.h": platform'),
            ("src/backend/api/query.cpp", '#include "backend/embedded/server/store.h"\n',
             'src/backend/api/query.cpp:1: includes "backend/embedded/server/store.h": '
             'backend/api may use base, backend/contract;'),
            ("src/backend/contract/paths.cpp", '#include "backend/api/query.h"\n',
             'src/backend/contract/paths.cpp:1: includes "backend/api/query.h": '
             'backend/contract may use base;'),
            ("src/gateway/auth/a.cpp", '#include "backend/embedded/server/store.h"\n',
             'src/gateway/auth/a.cpp:1: includes "backend/embedded/server/store.h": gateway'),
            ("src/chat/view_model.cpp", '  #  include "tickets/board.h"\n',
             'src/chat/view_model.cpp:1: includes "tickets/board.h": feature folders never '
             'include each other'),
            ("src/quilm/button.h", '#include "shell/engine.h"\n',
             'src/quilm/button.h:1: includes "shell/engine.h": quilm may use'),
            ("tools/tunnel/main.cpp", '#include "platform/process/child_process.h"\n',
             'tools/tunnel/main.cpp:1: includes "platform/process/child_process.h": tools/ uses '
             'base only'),
            ("tests/models/ticket_test.cpp", '#include "platform/git/lane.h"\n',
             'tests/models/ticket_test.cpp:1: includes "platform/git/lane.h": models may use'),
            ("src/widgets/w.cpp", '#include "base/value.h"\n',
             'src/widgets/w.cpp:1: src/widgets/ has no row in the layer table'),
            ("src/agents/runtimes/claude/turns.cpp",
             '#include "agents/runtimes/claude/client.h"\n'
             '#include "agents/runtimes/codex/codex_line_splitter.h"\n',
             'src/agents/runtimes/claude/turns.cpp:2: includes '
             '"agents/runtimes/codex/codex_line_splitter.h": agent clients never include each '
             'other'),
            ("src/agents/runtimes/codex/threads.cpp", '#include "../claude/claude_usage.h"\n',
             'src/agents/runtimes/codex/threads.cpp:1: includes "../claude/claude_usage.h": agent '
             'clients never include each other'),
        ]
        for path, text, expected in cases:
            with self.subTest(path):
                code, errors = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 2, errors)  # the offence and the summary
                self.assertTrue(errors[0].startswith(expected), errors[0])


if __name__ == "__main__":
    unittest.main()
