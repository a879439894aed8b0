#!/usr/bin/env python3
"""Fails when CTest skipped a test that the README does not name as a documented skip.

    check_skips.py <ctest JUnit file> <README.md>

scripts/test.sh runs it under DZ_REQUIRE_PEERS=1 (CI). The documented skips are the
backquoted test names (shell patterns) of the list under the README's heading
"Documented skips"; a skip for a missing peer or tool is already a failure there
(tests/support/required_tool.h), this catches every other one.
"""
import fnmatch
import re
import sys
import xml.etree.ElementTree as ET


def documented_skips(readme_path):
    patterns, inside = [], False
    with open(readme_path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                inside = line.lstrip("#").strip().lower() == "documented skips"
                continue
            m = re.match(r"\s*- `([^`]+)`", line)
            if inside and m:
                patterns.append(m.group(1))
    return patterns


def skipped_tests(junit_path):
    out = []
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        # A test that ran and failed is CTest's own failure, not a skip.
        if case.get("status") in ("run", "fail") and case.find("skipped") is None:
            continue
        text = case.findtext("system-out") or ""
        lines = text.splitlines()
        reason = next((lines[i + 1] if i + 1 < len(lines) else l
                       for i, l in enumerate(lines) if l.endswith(": Skipped")), "")
        # A parameterised test's name carries "  # GetParam() = ..." after the name proper.
        name = case.get("name").split("  # ")[0]
        out.append((name, case.get("status"), reason.strip()))
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    patterns = documented_skips(sys.argv[2])
    unexpected = 0
    for name, status, reason in skipped_tests(sys.argv[1]):
        if any(fnmatch.fnmatchcase(name, p) for p in patterns):
            print(f"documented skip: {name}")
            continue
        unexpected += 1
        print(f"UNEXPECTED SKIP ({status}): {name}" + (f": {reason}" if reason else ""))
    if unexpected:
        print(f"{unexpected} test(s) did not run and are not named under \"Documented skips\" in the README")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
