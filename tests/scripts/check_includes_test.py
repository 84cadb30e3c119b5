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


def run(files, stdout=False, script=SCRIPT):
    """Writes `files` (path -> text) into a fresh tree and checks it with `script`: (exit code,
    stderr lines), or stdout lines when asked."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, script, root], capture_output=True, text=True,
                              check=False)
        output = done.stdout if stdout else done.stderr
        return done.returncode, [line for line in output.splitlines() if line]


CLEAN = {
    "src/base/value.h": '#pragma once\n#include <string>\n#include "base/error.h"\n',
    "src/models/rivu_ticket.h": '#include "base/value.h"\n#include "models/record.h"\n',
    "src/platform/git/lane.cpp": '#include "platform/git/lane.h"\n#include "models/rivu_ticket.h"\n',
    "src/net/http_client.cpp": '#include "net/http_client.h"\n#include "base/clock.h"\n',
    "src/platform/code_host/drafts.cpp": '#include "net/http_client.h"\n',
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
    # Each floor of agents/ uses the floors below it.
    "src/agents/host/coordinator.cpp": '#include "agents/host/conversation/scheduler.h"\n'
                                       '#include "agents/runs/run_scheduler.h"\n'
                                       '#include "agents/availability/provider.h"\n'
                                       '#include "agents/host/delivery.h"\n',
    "src/agents/host/conversation/turn.cpp": '#include "agents/host/main_chat/repository.h"\n'
                                             '#include "agents/turns/prompt.h"\n'
                                             '#include "../../usage/attribution.h"\n',
    "src/agents/runs/worker_turns.cpp": '#include "agents/turns/build_slot.h"\n'
                                        '#include "agents/runtimes/agent_client.h"\n'
                                        '#include "agents/runs/run_text.h"\n',
    "src/agents/availability/provider.cpp": '#include "agents/usage/usage_provider.h"\n'
                                            '#include "agents/runtimes/agent_event.h"\n',
    # Tests may reach across the floors.
    "tests/agents/turns/prompt_test.cpp": '#include "agents/host/conversation/turn.h"\n',
    # A gateway family uses the core below the families and its own folder.
    "src/gateway/host/leases.cpp": '#include "gateway/core/failure.h"\n'
                                   '#include "gateway/host/leases.h"\n'
                                   '#include "../core/paths.h"\n',
    # The composing level builds its front from the families.
    "src/gateway/workspace/scope.cpp": '#include "gateway/host/leases.h"\n'
                                       '#include "../conversation/feed.h"\n'
                                       '#include "gateway/core/failure.h"\n',
    # Tests may drive several families.
    "tests/gateway/families_test.cpp": '#include "gateway/host/leases.h"\n'
                                       '#include "gateway/foundation/board.h"\n',
    # The embedded client uses what both sides share.
    "src/backend/embedded/client/store.cpp": '#include "backend/embedded/shared/codec.h"\n'
                                             '#include "backend/embedded/client/cache.h"\n',
    "tests/backend/embedded/round_trip_test.cpp":
        '#include "backend/embedded/client/store.h"\n#include "backend/embedded/server/store.h"\n',
    # Each floor of chat/ and shell/ uses the floors below it; a folder without a floor is free.
    "src/chat/conversation/chat_provider_impl.h":
        '#include "chat/proposals/plan_proposal_actions.h"\n'
        '#include "chat/state/conversation_state.h"\n#include "../timeline/timeline_entry.h"\n',
    "src/chat/proposals/plan_proposal_card_model.cpp":
        '#include "chat/timeline/conversation_timeline_entry.h"\n'
        '#include "chat/state/conversation_state.h"\n#include "shell/texts/user_texts.h"\n',
    "src/chat/views/chat_page_view.cpp": '#include "chat/session/chat_session_binding.h"\n'
                                         '#include "chat/inspection/chat_inspection.h"\n',
    "src/shell/bindings/app_feature_bindings.cpp":
        '#include "shell/adapters/chat_context_adapter.h"\n'
        '#include "shell/features/chat_provider.h"\n#include "shell/navigation/navigation.h"\n',
    "src/shell/adapters/chat_ticket_adapter.h":
        '#include "shell/features/ticket_actions_provider.h"\n'
        '#include "../updates/update_banner.h"\n',
    "src/shell/features/chat_provider.h": '#include "shell/features/composer_drafts.h"\n'
                                          '#include "models/rivu_message.h"\n',
    "src/shell/launch/account_graph.cpp": '#include "shell/bindings/app_account_bindings.h"\n'
                                          '#include "shell/features/chat_provider.h"\n',
    # Tests may reach across the floors.
    "tests/chat/proposals/card_test.cpp": '#include "chat/conversation/chat_provider_impl.h"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        code, errors = run(CLEAN)
        self.assertEqual((code, errors), (0, []))

    def test_each_planted_offence_names_its_file_line_and_rule(self):
        cases = [
            ("src/models/rivu_run.h", '#pragma once\n\n#include "platform/git/lane.h"\n',
             'src/models/rivu_run.h:3: includes "platform/git/lane.h": models may use base;'),
            ("src/net/http_client.h", '#include "platform/paths/p.h"\n',
             'src/net/http_client.h:1: includes "platform/paths/p.h": net may use base;'),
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
            ("src/gateway/host/runs.cpp",
             '#include "gateway/core/failure.h"\n#include "gateway/foundation/board.h"\n',
             'src/gateway/host/runs.cpp:2: includes "gateway/foundation/board.h": gateway families '
             'include only gateway/core/ and themselves'),
            ("src/gateway/preview/surface.h", '#include "../conversation/feed.h"\n',
             'src/gateway/preview/surface.h:1: includes "../conversation/feed.h": gateway families '
             'include only gateway/core/ and themselves'),
            ("src/gateway/conversation/feed.cpp", '#include "gateway/workspace/scope.h"\n',
             'src/gateway/conversation/feed.cpp:1: includes "gateway/workspace/scope.h": gateway '
             'families never include gateway/workspace/, the composing level above them'),
            ("src/gateway/foundation/board.cpp", '#include "../workspace/rivu_gateway.h"\n',
             'src/gateway/foundation/board.cpp:1: includes "../workspace/rivu_gateway.h": gateway '
             'families never include gateway/workspace/'),
            ("src/gateway/core/paths.h", '#include "gateway/host/leases.h"\n',
             'src/gateway/core/paths.h:1: includes "gateway/host/leases.h": gateway/core/ lies '
             'below the gateway families'),
            ("src/gateway/core/scope.h", '#include "gateway/workspace/scope.h"\n',
             'src/gateway/core/scope.h:1: includes "gateway/workspace/scope.h": gateway/core/ lies '
             'below the gateway families and the composing level'),
            ("src/backend/embedded/client/auth.cpp",
             '#include "backend/embedded/server/embedded_auth_server.h"\n',
             'src/backend/embedded/client/auth.cpp:1: includes '
             '"backend/embedded/server/embedded_auth_server.h": backend/embedded/client/ never '
             'includes backend/embedded/server/'),
            ("src/backend/embedded/client/documents.cpp", '#include "../server/server_context.h"\n',
             'src/backend/embedded/client/documents.cpp:1: includes "../server/server_context.h": '
             'backend/embedded/client/ never includes backend/embedded/server/'),
            ("src/agents/runs/run_scheduler.cpp",
             '#include "agents/turns/build_slot.h"\n'
             '#include "agents/host/foundation_source_work_coordinator.h"\n',
             'src/agents/runs/run_scheduler.cpp:2: includes '
             '"agents/host/foundation_source_work_coordinator.h": agents/runs/ includes only the '
             'floors below it (agents/turns/, agents/usage/, agents/runtimes/); agents/host/ is '
             'not one of them'),
            ("src/agents/turns/prompt.cpp", '#include "../runs/run_text.h"\n',
             'src/agents/turns/prompt.cpp:1: includes "../runs/run_text.h": agents/turns/ '
             'includes only the floors below it (agents/runtimes/)'),
            ("src/agents/turns/history.cpp", '#include "agents/host/conversation/live.h"\n',
             'src/agents/turns/history.cpp:1: includes "agents/host/conversation/live.h": '
             'agents/turns/ includes only the floors below it (agents/runtimes/); '
             'agents/host/conversation/ is not one of them'),
            ("src/agents/runtimes/agent_backend.cpp", '#include "agents/usage/usage_time.h"\n',
             'src/agents/runtimes/agent_backend.cpp:1: includes "agents/usage/usage_time.h": '
             'agents/runtimes/ includes only the floors below it (nothing)'),
            ("src/agents/usage/provider_usage_state.cpp",
             '#include "agents/availability/host_usage_pool.h"\n',
             'src/agents/usage/provider_usage_state.cpp:1: includes '
             '"agents/availability/host_usage_pool.h": agents/usage/ includes only the floors '
             'below it (agents/runtimes/)'),
            ("src/agents/host/main_chat/change.cpp", '#include "agents/host/conversation/live.h"\n',
             'src/agents/host/main_chat/change.cpp:1: includes "agents/host/conversation/live.h": '
             'agents/host/main_chat/ includes only the floors below it'),
            ("src/agents/host/conversation/turn.h", '#include "agents/host/coordinator.h"\n',
             'src/agents/host/conversation/turn.h:1: includes "agents/host/coordinator.h": '
             'agents/host/conversation/ includes only the floors below it'),
            ("src/agents/runs/executor.cpp", '#include "agents/availability/provider.h"\n',
             'src/agents/runs/executor.cpp:1: includes "agents/availability/provider.h": '
             'agents/runs/ includes only the floors below it'),
            ("src/chat/proposals/plan_proposal_card_model.cpp",
             '#include "chat/timeline/conversation_timeline_entry.h"\n'
             '#include "chat/conversation/chat_provider_impl.h"\n',
             'src/chat/proposals/plan_proposal_card_model.cpp:2: includes '
             '"chat/conversation/chat_provider_impl.h": chat/proposals/ includes of chat/ only the '
             'floors below it (chat/timeline/, chat/state/); chat/conversation/ is not one of '
             'them'),
            ("src/chat/proposals/plan_proposal_actions.h", '#include "../conversation/core.h"\n',
             'src/chat/proposals/plan_proposal_actions.h:1: includes "../conversation/core.h": '
             'chat/proposals/ includes of chat/ only the floors below it'),
            ("src/chat/state/conversation_state.h", '#include "chat/timeline/entry.h"\n',
             'src/chat/state/conversation_state.h:1: includes "chat/timeline/entry.h": chat/state/ '
             'includes nothing of chat/ but itself'),
            ("src/chat/conversation/chat_message_sending.cpp",
             '#include "chat/composer/composer_settings.h"\n',
             'src/chat/conversation/chat_message_sending.cpp:1: includes '
             '"chat/composer/composer_settings.h": chat/conversation/ includes of chat/ only the '
             'floors below it'),
            ("src/shell/features/least_feature_providers.h",
             '#include "agents/usage/usage_provider.h"\n'
             '#include "shell/bindings/app_feature_bindings.h"\n',
             'src/shell/features/least_feature_providers.h:2: includes '
             '"shell/bindings/app_feature_bindings.h": shell/features/ includes nothing of shell/ '
             'but itself'),
            ("src/shell/features/ticket_actions_provider.h",
             '#include "shell/adapters/ticket_navigation_adapter.h"\n',
             'src/shell/features/ticket_actions_provider.h:1: includes '
             '"shell/adapters/ticket_navigation_adapter.h": shell/features/ includes nothing of '
             'shell/ but itself'),
            ("src/shell/adapters/preview_context_adapters.h",
             '#include "shell/bindings/app_feature_bindings.h"\n',
             'src/shell/adapters/preview_context_adapters.h:1: includes '
             '"shell/bindings/app_feature_bindings.h": shell/adapters/ includes of shell/ only the '
             'floors below it (shell/features/, shell/hosts/'),
            ("src/shell/adapters/preview_inspection_adapter.cpp", '#include "../launch/scope.h"\n',
             'src/shell/adapters/preview_inspection_adapter.cpp:1: includes "../launch/scope.h": '
             'shell/adapters/ includes of shell/ only the floors below it'),
            ("src/shell/bindings/app_account_bindings.cpp",
             '#include "shell/launch/account_graph.h"\n',
             'src/shell/bindings/app_account_bindings.cpp:1: includes '
             '"shell/launch/account_graph.h": shell/bindings/ includes of shell/ only the floors '
             'below it'),
        ]
        for path, text, expected in cases:
            with self.subTest(path):
                code, errors = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(errors), 2, errors)  # the offence and the summary
                self.assertTrue(errors[0].startswith(expected), errors[0])


if __name__ == "__main__":
    unittest.main()
