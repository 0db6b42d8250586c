#!/usr/bin/python3
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""usage: release/ci/facts.py QUESTION [ARGUMENT...]
Prints one fact of the project, for the scripts of its CI:
  presets             the presets of the targets, one a line
  requirements LIST   the Debian packages of the list LIST of
                      release/packages, one a line
  ci-packages STAGE...
                      the Debian packages that CI's stages (or targets'
                      presets) need, all of them, one a line

What CI's shell asks of the project's facts (release/project.py): the
presets of its targets, and the Debian packages that its stages need.
"""

import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # the release tools'

import project  # noqa: E402  (the release tools')


def ci_packages(stages, lists=None, target_list=None):
    """The Debian packages that CI's STAGES need, all at once: the list
    ci-STAGE of release/packages for a stage, and for a target's preset (a
    target run alone) the list ci-target with the target's build, run and
    test fields; sorted, each once."""
    lists = project.package_lists() if lists is None else lists
    target_list = project.targets() if target_list is None else target_list
    by_preset = {target.preset: target for target in target_list}
    found = set()
    for stage in stages:
        if stage in by_preset:
            target = by_preset[stage]
            found.update(project.requirements("ci-target", lists, target_list), *(target.build, target.run, target.test))
        elif f"ci-{stage}" in lists:
            found.update(project.requirements(f"ci-{stage}", lists, target_list))
        else:
            raise ValueError(f"release/packages has no list ci-{stage} for CI's stage {stage}")
    return sorted(found)


def answer(argv):
    """The lines that answer the question ARGV, or None if it is none."""
    if argv == ["presets"]:
        return [target.preset for target in project.targets()]
    if len(argv) == 2 and argv[0] == "requirements":
        return project.requirements(argv[1])
    if len(argv) >= 2 and argv[0] == "ci-packages":
        return ci_packages(argv[1:])
    return None


def main(argv):
    try:
        lines = answer(argv)
    except (OSError, ValueError) as problem:
        print(f"release/ci/facts.py: {problem}", file=sys.stderr)
        return 1
    if lines is None:
        print(__doc__.split("\n\n", maxsplit=1)[0], file=sys.stderr)
        return 2
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops early ends it quietly
    sys.exit(main(sys.argv[1:]))
