# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash

# What .ci/run and .ci/fresh share; each sources it from the checkout's top.

set -euo pipefail
# A failure inside $(...) stops the command that reads it, as anywhere else:
# a helper that fails stops the run with its own message.
shopt -s inherit_errexit

# bootstrap_python: the helpers are Python, on Debian's own python3, which a
# minimal Debian lacks; installing reads python-debian's versions. Installs
# both where they are missing.
bootstrap_python() {
    /usr/bin/python3 -c 'import debian' 2>/dev/null && return
    echo "installing Debian's python3 and python3-debian, which CI's helpers are written in"
    apt-get -q -o Dpkg::Use-Pty=0 update
    apt-get -y -q -o Dpkg::Use-Pty=0 install --no-install-recommends python3 python3-debian
}

# install_packages PACKAGE...: installs those of the packages that are missing,
# adding the architectures of those named NAME:ARCHITECTURE to dpkg's.
install_packages() {
    local missing=() package
    for package; do
        [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) == ii* ]] || missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    for package in "${missing[@]}"; do
        [[ $package != *:* ]] || dpkg --add-architecture "${package#*:}"
    done
    echo "installing ${#missing[@]} packages: ${missing[*]}"
    apt-get -q -o Dpkg::Use-Pty=0 update
    # CI's machine is made again rather than mended: dpkg need not sync each file.
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 -o Dpkg::Options::=--force-unsafe-io \
        install --no-install-recommends "${missing[@]}"
}
