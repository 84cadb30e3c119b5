#!/usr/bin/env python3
"""scripts/check-qml-numbers against planted trees: a view that writes a number of its rules
header again is reported with its file, line, number and constant; one that binds its rules
object's property passes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes_test import run as run_check  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-qml-numbers")

HEADER = """#pragma once
struct ChatHeaderRules {
  static constexpr double kHeight = 64;
  static constexpr double kCompactWidth = 230;  // narrower: icons only
  static constexpr int kNothing = 0;
  static constexpr std::uint32_t kColour = 0xFF2040;
};
"""
QUEUE = """#pragma once
class AuthTicketQueue {
 public:
  static constexpr int kActiveCount = 20;
  static constexpr std::array<double, 3> kRowOffsets = {4, 42, 79};
  static constexpr Duration kExit{std::chrono::milliseconds(1200)};
};
"""
CLEAN = {
    "src/chat/header/chat_header_rules.h": HEADER,
    "src/shell/sign_in/auth_ticket_queue.h": QUEUE,
    # Bound, in a comment, in a string, or 0 and 1: none is a repeat.
    "src/chat/views/qml/ChatHeader.qml": (
        "Rectangle {\n"
        "    height: header.barHeight  // 64, from the rules\n"
        "    /* the compact width is 230 */\n"
        '    objectName: "trevix-code-64"\n'
        "    opacity: visible ? 1 : 0\n"
        "    width: 2300\n"
        "}\n"),
    # A view without a pairing may use any number.
    "src/chat/views/qml/ChatCameraIllumination.qml": "Item { height: 64 }\n",
    # The queue's card counts are none of the card's numbers.
    "src/shell/sign_in/qml/AuthTicketProgressCard.qml": "Rectangle { radius: 20 }\n",
}


def run(files):
    """(exit code, stderr lines) of the check over a fresh tree of `files` (path -> text)."""
    return run_check(files, script=SCRIPT)


class CheckQmlNumbersTest(unittest.TestCase):
    def test_a_tree_that_binds_its_rules_passes(self):
        self.assertEqual(run(CLEAN), (0, []))

    def test_each_planted_repeat_names_its_file_line_number_and_constant(self):
        cases = [
            ("src/chat/views/qml/ChatHeader.qml", "Rectangle {\n    height: 64\n}\n",
             "src/chat/views/qml/ChatHeader.qml:2: repeats 64 of "
             "src/chat/header/chat_header_rules.h:kHeight"),
            ("src/chat/views/qml/ChatHeader.qml",
             "Item {\n    readonly property bool compact: width < 230.0 && visible\n}\n",
             "src/chat/views/qml/ChatHeader.qml:2: repeats 230.0 of "
             "src/chat/header/chat_header_rules.h:kCompactWidth"),
            ("src/shell/sign_in/qml/AuthTicketQueue.qml", "Item { y: row * 42 }\n",
             "src/shell/sign_in/qml/AuthTicketQueue.qml:1: repeats 42 of "
             "src/shell/sign_in/auth_ticket_queue.h:kRowOffsets"),
            ("src/shell/sign_in/qml/AuthTicketQueue.qml",
             "Item {\n    NumberAnimation { duration: 1200 }\n}\n",
             "src/shell/sign_in/qml/AuthTicketQueue.qml:2: repeats 1200 of "
             "src/shell/sign_in/auth_ticket_queue.h:kExit"),
        ]
        for path, text, expected in cases:
            with self.subTest(expected):
                code, errors = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 2, errors)  # the offence and the summary
                self.assertTrue(errors[0].startswith(expected), errors[0])


if __name__ == "__main__":
    unittest.main()
