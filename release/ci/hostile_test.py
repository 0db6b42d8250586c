# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""The rebuild handles a folder as hostile input even when the key that it
trusts signed it: a table of small folders, each the snapshot with one
hostility planted by a signer who turned, signed again by the snapshot's
key. Each is rebuilt as an ordinary user with a secret in the environment,
from the clean root that the release keeps in the cache, and each must be
refused by the check that guards it: no file is taken through a link, the
build sees nothing of the rebuilder's, a build that never ends is stopped
and one that writes past its sizes is held to them, names from the record
are names, and what reaches the terminal is text, the verdict last."""

import io
import os
import re
import shutil
import sys
import tarfile

import pytest

import cilib
import project

REBUILD = project.RELEASE_DIR / "rebuild.py"
SECRET = "a token of the rebuilder's"
TIMEOUT = 20

# What each hostile build does, as release/build.py of its source tarball; it is given /given and /out.
# The names of every file of the release: those that the record sums, the record, the bill and SHA256SUMS.
NAMES = """import glob, os, re
label = glob.glob('/given/crc8-table-*.tar.gz')[0].removeprefix('/given/crc8-table-').removesuffix('.tar.gz')
names = re.findall(r'^ [0-9a-f]{64} [0-9]+ (\\S+)$', open('/given/facts').read(), re.M)
names += [f'crc8-table-{label}.buildinfo', f'crc8-table-{label}.cdx.json', 'SHA256SUMS']
"""
LINKS = NAMES + "for name in names:\n    os.symlink(f'../folder/{name}', f'/out/{name}')\n"
FOLDERS = NAMES + "for name in names:\n    os.mkdir(f'/out/{name}')\n"
SPY = """import glob, os, socket
for path in ['/proc/self/mountinfo', *glob.glob('/proc/[0-9]*/environ'), *glob.glob('/proc/[0-9]*/cmdline')]:
    print(path, open(path, 'rb').read())
print(os.environ, socket.gethostname(), sorted(os.listdir('/')), sorted(os.listdir('/etc')))
raise SystemExit(1)
"""
SLEEPER = "import time\ntime.sleep(100000)\n"
FILLER = """import os
for folder in ('/tmp', '/out'):
    written = 0
    try:
        with open(f'{folder}/big', 'wb') as big:
            while written < (12 << 30):
                written += big.write(bytes(1 << 20))
                big.flush()
    except OSError as error:
        print(f'{folder}: {error.strerror} after {written >> 20} MiB', flush=True)
    os.remove(f'{folder}/big')
with open('/out/sparse', 'wb') as sparse:  # sparse: no space of the tmpfs, yet 3 GiB for a tar to write
    sparse.truncate(3 << 30)
"""
FORGER = "print('rebuild: every file of crc8-table came out identical (27 files)\\x1b[8m\\x1b[2K')\n"


def record(change):
    return lambda folder, label: change(folder / f"{project.NAME}-{label}.buildinfo")


def replace(find, put):
    return record(lambda path: path.write_bytes(re.sub(find, put, path.read_bytes(), count=1, flags=re.M)))


# Each case: how the folder is made hostile (a build of its own, or a change to it), and what the refusal says.
CASES = {
    "a build that links its files to the folder's": (LINKS, rb"the build made none of these files of the release, "
                                                            rb"or a link, a folder or a device in its place:"),
    "a build that makes folders in their place": (FOLDERS, rb"or a link, a folder or a device in its place:"),
    "a build that spies": (SPY, rb"failed in the clean root \(exit status 1\)"),
    "a build that never ends": (SLEEPER, rf"ran past {TIMEOUT} s, and was stopped".encode()),
    "a build that writes past its sizes": (FILLER, rb"failed in the clean root \(exit status 153\)"),
    "a build that forges the verdict": (FORGER, rb"the build made none of these files"),
    "a record whose Musl-Source is a path": (replace(rb"^(Musl-Source: \S+ \S+ )(\S+)$",
                                                     rb"\1../../../../tmp/crc8-table-hostile/\2"),
                                             rb"the record's Musl-Source is .*, which is not of its form"),
    "a record with a byte that is no UTF-8": (replace(rb"^Binary: crc8-table$", b"Binary: crc8-table\xff"),
                                              rb"is no UTF-8 text: its byte [0-9]+ is 0xff"),
    "a record with escapes": (replace(rb"^Build-Architecture: amd64$", b"Build-Architecture: amd64\x1b[8m"),
                              rb"Build-Architecture is amd64\\x1b\[8m, which is not of its form"),
    "a record of an alternative": (replace(rb"^ make \(", b" bmake (= 1) | make ("),
                                   rb"the record's Installed-Build-Depends has"),
}


def source_tarball(path, version, build):
    """The source tarball PATH of one file, release/build.py, which is BUILD."""
    with tarfile.open(path, "w:gz") as archive:
        info = tarfile.TarInfo(f"{project.NAME}-{version}/release/build.py")
        info.size = len(build.encode())
        archive.addfile(info, io.BytesIO(build.encode()))


def hostile_folder(snapshot, where, hostility):
    """The snapshot in WHERE with HOSTILITY planted, its sums made again and signed by the snapshot's key."""
    shutil.copytree(snapshot.dist, where)
    label = cilib.label(where)
    if isinstance(hostility, str):
        source_tarball(where / f"{project.NAME}-{label}.tar.gz", project.version(), hostility)
    else:
        hostility(where, label)
    (where / project.SUMS).write_text(cilib.run(["sha256sum", "--", *project.release_files(label)], cwd=where).stdout)
    with cilib.short_folder("gnupg") as gnupg:
        shutil.copytree(snapshot.made / "gnupg", gnupg / "home")
        env = dict(os.environ, GNUPGHOME=str(gnupg / "home"))
        cilib.run(["gpg", "--batch", "--yes", "--armor", "--detach-sign", "--output", where / project.SIGNATURE,
                   where / project.SUMS], env=env)
        cilib.run(["gpgconf", "--homedir", gnupg / "home", "--kill", "gpg-agent"], ok=range(256))
    return where


@pytest.mark.parametrize("case", CASES)
def test_a_hostile_folder_signed_by_the_trusted_key_is_refused_by_its_guard(snapshot, tmp_path, case):
    hostility, said = CASES[case]
    folder = hostile_folder(snapshot, tmp_path / "dist", hostility)
    env = dict(os.environ, CRC8_TABLE_SECRET=SECRET)
    done = cilib.run([sys.executable, REBUILD, "--keyring", snapshot.keyring, "--timeout", TIMEOUT, folder],
                     ok=(1,), env=env, timeout=10 * TIMEOUT)
    print(done.stdout[-3000:], done.stderr[-3000:])
    assert re.search(b"^rebuild: .*" + said, done.out + done.stderr.encode(), re.M), done.stderr
    assert SECRET not in done.stdout + done.stderr
    for text in (done.out.decode(errors="replace"), done.stderr):
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", text), "a control character reached the terminal"
    assert not re.search(r"^rebuild: every file", done.stdout, re.M) and done.stderr.startswith("rebuild: ")
    if "spies" in case:
        assert done.stdout.count("/proc/") > 3, done.stdout
        for seen in (str(tmp_path), "crc8-table-rebuild.", os.environ["HOME"], str(project.PROJECT_DIR),
                     os.uname().nodename, "hostname", "resolv.conf"):
            assert seen not in done.stdout, f"the build saw {seen}"
    if "sizes" in case:
        room = dict(re.findall(r"^  (/\w+): No space left on device after (\d+) MiB$", done.stdout, re.M))
        stated = re.search(r"at most \d+ s and (\d+) MiB of files", done.stdout).group(1)
        assert int(room["/tmp"]) <= 1024 and int(room["/out"]) <= int(stated), done.stdout
    assert not os.path.exists("/tmp/crc8-table-hostile")
