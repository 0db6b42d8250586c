# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

"""README's requirements, each list of release/packages tried alone in a
clean Debian made by mmdebstrap (in a user namespace of the CI user's own)
from the machine's apt sources, security updates included, so that the same
compiler makes the same bytes: the unpacked source tarball, where there is
no git, is built with the build list alone and prints the table; with the
package list, README's package command makes the .deb that it makes in the
checkout; and with the package list's own packages purged and the test
list's installed, the whole test suite passes."""

import shlex

import cilib
import project
import root


def in_root(command):
    """A hook of mmdebstrap's that runs the shell COMMAND in the root."""
    return f"--customize-hook=chroot \"$1\" sh -ec {shlex.quote(command)}"


def test_each_list_of_readme_is_enough_for_its_command(snapshot, host_build, tmp_path):
    label = cilib.label(snapshot.dist)
    version = project.version()
    source = f"/root/crc8-table-{version}"
    deb = project.deb_name(version, cilib.target("x86_64-linux"))
    build, package, test = (project.requirements(name) for name in ("build", "package", "test"))
    package_only = sorted(set(package) - set(test))
    apt = "apt-get -q -y -o Dpkg::Use-Pty=0 --no-install-recommends"
    out = tmp_path / "out"
    out.mkdir()
    print(f"build and run, with only: {' '.join(build)}")
    print(f"Debian package, with only: {' '.join(package)}")
    print(f"test, with only: {' '.join(test)}")
    cilib.run(["mmdebstrap", "--mode=unshare", "--variant=apt", "--format=null",
               "--aptopt=APT::Install-Recommends \"false\"", f"--include={','.join(build)}",
               f"--customize-hook=upload {snapshot.dist / f'{project.NAME}-{label}.tar.gz'} /root/source.tar.gz",
               in_root(f"cd /root && tar -xzf source.tar.gz && cd {source} && test ! -e .git && "
                       "cmake --preset default && cmake --build --preset default"),
               in_root(f"{source}/build/src/crc8-table >/root/table"),
               f"--customize-hook=download /root/table {out}/table",
               in_root(f"{apt} install {' '.join(package)} && cd {source}/build && cpack -G DEB"),
               f"--customize-hook=download {source}/build/{deb} {out}/{deb}",
               in_root(f"{apt} purge --autoremove {' '.join(package_only)} && {apt} install {' '.join(test)} && "
                       f"cd {source} && cmake --workflow --preset default"),
               root.SUITE, "/dev/null", *root.machine_sources()], timeout=3600)
    assert (out / "table").read_bytes() == project.GOLDEN_TABLE.read_bytes(), \
        "the build list's build did not print the table"
    assert (out / deb).read_bytes() == (host_build / deb).read_bytes(), \
        "the package list's .deb is not the one that the checkout's build makes"
