"""What the scripted scenarios share: a failed check is printed and kept, and the script ends with
finish(); a skip ends it at once with CTest's skip status and the reason."""

import sys

SKIP = 77

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAILED: {what}")
    return cond


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def finish(name):
    """Exits with 1 when any check failed, else says the script passed."""
    if failures:
        print(f"{name}: {len(failures)} checks failed")
        sys.exit(1)
    print(f"{name}: passed")
