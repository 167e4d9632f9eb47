#!/usr/bin/env python3
"""The include check against small planted trees: each bad include must fail it, the good ones pass."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def run_on(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = pathlib.Path(root, "src", rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(CHECK), "--root", root], capture_output=True, text=True)


# A small tree that keeps to the layering.
GOOD = {
    "support/result.h": "",
    "platform/cg.h": '#include "support/result.h"\n',
    "server/feature.h": '#include "support/result.h"\n#include "platform/cg.h"\n',
    "server_net/ws_session.cpp": '#include "server/feature.h"\n',
    "trackpad/trackpad.h": '#include "server/feature.h"\n',
    "trackpad/trackpad_input.h": "",
    "trackpad/worker.h": "",
    "gamepad/gamepad_input.h": "",
    "lanes/plain_lane.cpp": '#include "trackpad/trackpad_input.h"\n#include "gamepad/gamepad_input.h"\n',
    "deck/feature.cpp": '#include "trackpad/trackpad.h"\n#include <vector>\n#include "worker.h"\n',
    "desktop_app/features.cpp": '#include "trackpad/worker.h"\n#include "server_net/ws_session.h"\n',
}


class CheckIncludes(unittest.TestCase):
    def test_a_tree_that_keeps_to_the_layering_passes(self):
        result = run_on(GOOD)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_each_planted_bad_include_fails_with_its_reason(self):
        cases = [
            ("a transport reaching a feature", "server_net/ws_session.cpp", '#include "trackpad/trackpad.h"\n',
             "a transport module reaches up to a feature"),
            ("the core reaching a transport", "server/state.cpp", '#include "server_net/ws_session.h"\n',
             "a core module reaches up to a transport"),
            ("support reaching the platform", "support/log.cpp", '#include "platform/cg.h"\n',
             "a support module reaches up to a platform"),
            ("a feature's private header", "deck/invoke.cpp", '#include "trackpad/worker.h"\n',
             "a private header of the feature 'trackpad'"),
            ("a lane reaching past the input interfaces", "lanes/fast_lane_host.cpp",
             '#include "trackpad/worker.h"\n', "a transport module reaches up to a feature"),
            ("discovery reaching an input interface only the lanes may carry", "discovery/lan_discovery.cpp",
             '#include "trackpad/trackpad_input.h"\n', "a transport module reaches up to a feature"),
            ("two features including each other", "trackpad/feature.cpp", '#include "deck/deck.h"\n',
             "'deck' and 'trackpad' include each other"),
            ("a module the check does not know", "mystery/thing.cpp", '#include "support/result.h"\n',
             "module 'mystery' has no layer"),
        ]
        for name, rel, text, reason in cases:
            with self.subTest(name):
                files = dict(GOOD)
                if rel == "trackpad/feature.cpp":
                    files["deck/deck.h"] = ""
                files[rel] = files.get(rel, "") + text
                result = run_on(files)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(reason, result.stdout)
                self.assertIn(f"src/{rel}" if "each other" not in reason else "include each other", result.stdout)

    def test_no_source_folder_is_an_error_not_a_pass(self):
        with tempfile.TemporaryDirectory() as root:
            result = subprocess.run([sys.executable, str(CHECK), "--root", root], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
