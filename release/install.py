# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The checker as root: the ordinary checks as an ordinary user, then, with
--install, the packages installed into clean roots.

Root copies the folder's files out once, authenticates them and checks their
sums itself, hands a copy to the ordinary user's check (the invoking user,
SUDO_UID, or nobody), and installs only packages whose sums it checked and
that hold no script to run: piuparts installs, removes and purges the
host's .deb in a clean Debian 12; dpkg installs it into clean roots of
Debian 11, 12 and 13, where its program runs, and removes and purges it;
Debian 13's lintian looks at it; and rpm installs each .rpm into an empty
root.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import debian_archive
import members
import packages
import project
import tools
from folder import copy_out, name_problem, parse_sums, shown, verify_signature
from report import Failed, Report


def ordinary_user():
    """The user that the ordinary checks run as: whoever ran sudo, else nobody."""
    if os.environ.get("SUDO_UID", "0") != "0":
        entry = pwd.getpwuid(int(os.environ["SUDO_UID"]))
    else:
        entry = pwd.getpwnam("nobody")
    return entry


def main(args, script):
    if args.install and not args.keyring:
        print("check: --install installs packages as root, so only those of an authenticated folder: "
              "give --keyring", file=sys.stderr)
        return 2
    user = ordinary_user()
    report = Report()
    with tempfile.TemporaryDirectory(prefix="crc8-table-check-") as work:
        work = Path(work)
        os.chmod(work, 0o711)
        mine, theirs, home, gpg = work / "root", work / "user", work / "home", work / "gpg"
        for folder in (mine, theirs, home, gpg):
            folder.mkdir(mode=0o700)
        right = copy_and_authenticate(args, mine, gpg, report)
        if right is None:
            return 1
        # The ordinary user's check gets its own copy, and finds for itself
        # what is wrong with the folder.
        for path in mine.iterdir():
            shutil.copyfile(path, theirs / path.name)
        # The checker's own files too, wherever this checkout is.
        checker = work / "checker"
        checker.mkdir()
        for name in project.CHECKER_FILES:
            source = project.PROJECT_DIR / name
            if source.is_dir():
                shutil.copytree(source, checker / name, ignore=shutil.ignore_patterns("__pycache__"))
            else:
                shutil.copyfile(source, checker / name)
        command = [sys.executable, checker / "release" / script.name, "--shown-as", args.dir]
        if args.keyring:
            shutil.copyfile(args.keyring, home / "keyring")
            command += ["--keyring", home / "keyring"]
        else:
            command += ["--unsigned"]
        for path in [theirs, home, *theirs.iterdir(), *home.iterdir()]:
            os.chown(path, user.pw_uid, user.pw_gid)
        env = tools.tool_environment(home)
        if user.pw_name != "nobody":
            env["XDG_CACHE_HOME"] = os.path.join(user.pw_dir, ".cache")
        report.say(f"check: the checks of the folder, as {user.pw_name}, on a copy of it")
        status = subprocess.run(command + [theirs, *args.files], user=user.pw_uid, group=user.pw_gid,
                                extra_groups=[], env=env, cwd=home).returncode
        if args.install:
            install(args, mine, right, work, report)
    if report.failures:
        report.say(f"\ncheck: {len(report.failures)} checks failed as root:")
        for failure in report.failures:
            report.say(f"  {failure}")
    elif status == 0 and args.install:
        report.say(f"check: {args.dir}: every check passed, and every package installed")
    return 1 if report.failures or status else 0


def copy_and_authenticate(args, mine, gpg, report):
    """Copies every regular file of the folder out once, and checks the
    signature of SHA256SUMS with --keyring. Returns the names of the files
    whose copy has the sum that SHA256SUMS gives; None if the folder is not
    authenticated."""
    digests = {}
    for name in sorted(os.listdir(args.dir)):
        try:
            if name_problem(name):
                raise Failed(name_problem(name))
            digests[name] = copy_out(args.dir, name, mine / name)
        except Failed as failure:
            report.fail(shown(name), "is a plain, regular file of the folder", failure.detail)
    if args.keyring and not report.check(project.SIGNATURE, "a good signature of SHA256SUMS by a key of the keyring",
                                         verify_signature, mine / project.SUMS, mine / project.SIGNATURE,
                                         args.keyring, gpg):
        report.say("check: the folder is not authenticated, so nothing else in it was opened")
        return None
    try:
        sums = parse_sums((mine / project.SUMS).read_text(errors="replace"))
    except (Failed, OSError):
        return set()  # the ordinary checks say why
    return {name for name, digest in sums.items() if digests.get(name) == digest}


def install(args, mine, right, work, report):
    report.say("\n== installed as root, into clean roots")
    label = project.folder_label(mine)
    host = debian_archive.host_architecture()
    for target in project.targets():
        deb = project.deb_name(label, target.deb) if target.deb == host else None
        if deb in right and want(args, deb):
            if report.check(deb, "has no maintainer scripts", no_maintainer_scripts, mine / deb):
                report.check(deb, "piuparts installs, removes and purges it in a clean Debian 12",
                             piuparts, mine / deb, work)
                for suite, release in DEBIANS:
                    report.check(deb, f"installs, runs, and is removed and purged in a clean Debian {release}",
                                 install_and_run, mine / deb, suite, work)
                report.check(deb, "lintian of Debian 13 finds nothing", lintian_of, "trixie", mine / deb, work)
        rpm = project.rpm_name(label, target.rpm, project.rpm_release()) if target.rpm else None
        if rpm in right and want(args, rpm):
            if report.check(rpm, "has no scriptlets", packages.no_scriptlets, work, mine / rpm):
                report.check(rpm, "rpm installs it into an empty root", rpm_install, mine / rpm, work)


def want(args, name):
    return not args.files or name in args.files


def no_maintainer_scripts(path):
    packages.no_maintainer_scripts(members.deb_members(path.read_bytes()).control)


def rpm_install(path, work):
    root = Path(tempfile.mkdtemp(prefix="rpm-root-", dir=work))
    tools.run(["rpm", "--root", root, "--dbpath", "/var/lib/rpm", "--nodeps", "--ignorearch", "--noscripts", "--notriggers", "-i", path])
    installed = sorted(str(file.relative_to(root)) for file in root.rglob("*")
                       if file.is_file() and not file.is_relative_to(root / "var"))
    want = sorted(packages.DEB_FILES)
    if installed != want:
        raise Failed(f"it installed {', '.join(installed)}")
    return f"{len(installed)} files under /usr"


def piuparts(path, work):
    base = debian_archive.minbase_tarball()
    log = work / "piuparts.log"
    tools.run(["piuparts", "-b", base, "-d", "bookworm", "-m", debian_archive.source_uri("bookworm"),
               "--no-upgrade-test", path], log=log, timeout=1200)
    return "installed, removed and purged"


# The Debian releases still in use that a package must install and run on.
DEBIANS = [("bullseye", 11), ("bookworm", 12), ("trixie", 13)]


def in_root(root, command, stdout=subprocess.PIPE, timeout=600):
    """Runs COMMAND as root inside ROOT, a Debian system of its own, with its
    own /proc, /dev and /tmp and no network; returns the CompletedProcess."""
    return subprocess.run(debian_archive.root_words(root) + command, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=timeout)


def root_command(root, command):
    done = in_root(root, command)
    if done.returncode:
        raise Failed(f"{' '.join(command)}: exit status {done.returncode}", *tools.tail(done.stderr + done.stdout))


def unpacked_root(suite, work, packages=()):
    root = Path(tempfile.mkdtemp(prefix=f"{suite}-", dir=work))
    tools.run(["tar", "-xzf", debian_archive.minbase_tarball(suite, packages), "-C", root])
    return root


def install_and_run(path, suite, work):
    """dpkg installs the package into a clean root of SUITE, where its program
    prints the table and reports a full disk; then it removes and purges it,
    and nothing of it is left."""
    root = unpacked_root(suite, work)
    shutil.copyfile(path, root / "crc8-table.deb")
    root_command(root, ["dpkg", "-i", "/crc8-table.deb"])
    done = in_root(root, ["/usr/bin/crc8-table"])
    if done.returncode or done.stderr or done.stdout != project.GOLDEN_TABLE.read_bytes():
        raise Failed(f"its program: exit status {done.returncode}, not the table", *tools.tail(done.stderr))
    with open("/dev/full", "wb") as full:
        done = in_root(root, ["/usr/bin/crc8-table"], stdout=full)
    if done.returncode != 1 or done.stderr != project.FULL_DISK_MESSAGE:
        raise Failed(f"its program, its output on /dev/full: exit status {done.returncode}", *tools.tail(done.stderr))
    root_command(root, ["dpkg", "-r", "crc8-table"])
    root_command(root, ["dpkg", "-P", "crc8-table"])
    left = [str(file.relative_to(root)) for file in root.rglob("*crc8-table*") if file.name != "crc8-table.deb"]
    if left or in_root(root, ["dpkg", "-s", "crc8-table"]).returncode == 0:
        raise Failed("purged, it left behind: " + (", ".join(left) or "its entry in dpkg's status"))
    version = (root / "etc" / "debian_version").read_text().strip()
    return f"Debian {version}: the table, the full disk reported, nothing left"


def lintian_of(suite, path, work):
    """lintian of the Debian SUITE, in a clean root of it, finds nothing."""
    root = unpacked_root(suite, work, packages=("lintian",))
    shutil.copyfile(path, root / "crc8-table.deb")
    done = in_root(root, ["lintian", "--pedantic", "-I", "-E", "--fail-on", "none", "/crc8-table.deb"])
    if done.returncode or done.stdout.strip():
        raise Failed(f"lintian: exit status {done.returncode}", *tools.tail(done.stdout + done.stderr, 40))
    version = in_root(root, ["lintian", "--version"]).stdout.decode().strip()
    return f"{version}: no tags"
