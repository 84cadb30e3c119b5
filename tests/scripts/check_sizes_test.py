#!/usr/bin/env python3
"""scripts/check-sizes against planted trees: a class over 80 members and a function over 80
lines are reported with file, line, name and size; braced members, nested types, lambdas,
comments and strings count as the rule says, and what keeps to the limits passes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes_test import run as run_check  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-sizes")


def run(files):
    return run_check(files, script=SCRIPT)


def members(count, name="Wide"):
    """A class of `count` members in the forms a header uses."""
    forms = ["  int m_field{};\n", "  void method();\n", "  bool inline_() const { return true; }\n",
             "  static constexpr int kLimit = 3;\n", "  struct Nested {\n    int a;\n    int b;\n  };\n",
             "  std::function<void()> callback = [] { run(); };\n"]
    body = "".join(forms[i % len(forms)].replace("m_field", f"m_field{i}")
                   .replace("method", f"method{i}").replace("inline_", f"inline{i}")
                   .replace("kLimit", f"kLimit{i}").replace("Nested", f"Nested{i}")
                   .replace("callback", f"callback{i}") for i in range(count))
    return f"class {name} {{\n public:\n{body}}};\n"


def function(lines, name="Runner::run"):
    """A function whose signature and braces span `lines` lines, with a lambda, a comment, a
    string with braces and a nested block inside."""
    filler = ["  const auto step = [this] {\n", "    go();\n", "  };\n", "  // a } in a comment\n",
              "  log(\"{ not a block\");\n", "  if (ready) {\n", "    go();\n", "  }\n"]
    inner = lines - 3
    body = "".join(filler[i % len(filler)] for i in range(inner - inner % len(filler)))
    body += "  go();\n" * (inner % len(filler))
    return f"void {name}(int a,\n{' ' * 16}int b) {{\n{body}}}\n"


CLEAN = {
    "src/agents/host/wide.h": "#pragma once\n#include <functional>\n" + members(80),
    "src/agents/host/runner.cpp": '#include "agents/host/runner.h"\n\nnamespace trevix {\n\n' +
                                  function(80) + "\n}  // namespace trevix\n",
    # Outside the folders held to the limits.
    "src/base/long.cpp": function(200, "Long::go"),
    "tests/agents/big_test.cpp": function(300, "Big::test"),
}


class CheckSizesTest(unittest.TestCase):
    def test_a_tree_within_the_limits_passes(self):
        self.assertEqual(run(CLEAN), (0, []))

    def test_each_planted_offence_names_its_file_line_and_size(self):
        cases = [
            ("src/agents/runs/wide.h", "#pragma once\n\n" + members(81, "Scheduler"),
             "src/agents/runs/wide.h:3: class Scheduler has 81 members (at most 80)"),
            ("src/agents/turns/runner.cpp", "namespace trevix {\n" + function(81) + "}\n",
             "src/agents/turns/runner.cpp:2: function Runner::run has 81 lines (at most 80)"),
            ("src/agents/host/inline.h",
             "struct Holder {\n" + "".join("  " + line + "\n"
                                            for line in function(90, "run").splitlines()) +
             "};\n",
             "src/agents/host/inline.h:2: function run has 90 lines (at most 80)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path):
                code, errors = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 2, errors)  # the offence and the summary
                self.assertEqual(errors[0], expected)


if __name__ == "__main__":
    unittest.main()
