# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034 # the scripts that source it use what it sets

# What .ci/run and release/release.sh share: the list of targets, as
# release/project.py reads it, and Debian packages (which are missing,
# installing them). Sourced, not run.

release_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project_dir=$(dirname "$release_dir")
golden=$project_dir/tests/check_table.golden
project_version=$("$release_dir/project.py" version)

# --- The targets ---------------------------------------------------------------

# The targets of release/targets in the list's order, and each one's fields,
# keyed by preset ("-" where a field is empty).
presets=()
declare -A target_download=() target_libc=() target_deb=() target_rpm=() target_emulator=() \
    target_build=() target_run=() target_test=()
read_targets() {
    local preset download libc deb rpm emulator build run test
    while read -r preset download libc deb rpm emulator build run test; do
        presets+=("$preset")
        target_download[$preset]=$download
        target_libc[$preset]=$libc
        target_deb[$preset]=$deb
        target_rpm[$preset]=$rpm
        target_emulator[$preset]=$emulator
        target_build[$preset]=$build
        target_run[$preset]=$run
        target_test[$preset]=$test
    done < <("$release_dir/project.py" targets)
    [ ${#presets[@]} -gt 0 ] || { echo "release/project.py names no targets" >&2; exit 1; }
}
read_targets

# The Debian packages that make a release's files besides each target's
# build packages (the source tarball's tests need GoogleTest and strace).
release_packages=(cmake make git binutils dpkg-dev groff-base gzip tar zip rpm libgtest-dev strace)

# split_list LIST: prints the comma-separated LIST one item a line ("-" is
# none).
split_list() {
    [ "$1" = - ] || tr ',' '\n' <<<"$1"
}

# --- Debian packages ---------------------------------------------------------------

# missing_packages PACKAGE...: prints those of the packages that are not
# installed.
missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qx 'install ok installed' ||
            echo "$pkg"
    done
}

# install_packages PACKAGE...: installs those of the packages that are
# missing. A package of another architecture (libc6:arm64) brings that
# architecture in, at the version that the host's own copy has (glibc's
# first aligned, below): a Multi-Arch: same package must be of one version
# everywhere, and apt would otherwise upgrade the host's copy to one that the
# other architecture may not have.
apt_updated=false
install_packages() {
    local missing=() pkg version
    for pkg in $(missing_packages "$@"); do
        if [[ $pkg == *:* ]] && ! dpkg --print-foreign-architectures | grep -qx "${pkg#*:}"; then
            dpkg --add-architecture "${pkg#*:}"
            apt_updated=false
        fi
        missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    if ! $apt_updated; then
        apt-get update -q
        apt_updated=true
    fi
    align_glibc "${missing[@]}"
    local pinned=()
    for pkg in "${missing[@]}"; do
        if [[ $pkg == *:* ]]; then
            version=$(dpkg-query -W -f='${Version}' "${pkg%:*}:$(dpkg --print-architecture)" 2>/dev/null) ||
                version=""
            [ -z "$version" ] || pkg+="=$version"
        fi
        pinned+=("$pkg")
    done
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${pinned[@]}"
}

# align_glibc PACKAGE...: where the packages include glibc's of another
# architecture (libc6:s390x), moves the host's glibc packages to the newest
# version that the archive has for every architecture involved. The archive's
# architectures are not always in step (s390x's libc6 can lag amd64's by an
# update), and a Multi-Arch: same package must be of one version on all.
align_glibc() {
    local architectures=() pkg arch newest="" version common host_packages=() installed
    for pkg in "$@"; do
        [[ $pkg == libc6:* ]] && architectures+=("${pkg#*:}")
    done
    [ ${#architectures[@]} -eq 0 ] && return 0
    # with those that already have glibc installed, the host's among them
    mapfile -t -O ${#architectures[@]} architectures < <(dpkg-query -W \
        -f='${db:Status-Abbrev}\t${Architecture}\t${source:Package}\n' |
        awk -F'\t' '$1 ~ /^ii/ && $3 == "glibc" && $2 != "all" { print $2 }' | sort -u)
    for version in $(apt-cache madison "libc6:${architectures[0]}" | awk '{ print $3 }'); do
        common=true
        for arch in "${architectures[@]:1}"; do
            apt-cache madison "libc6:$arch" | awk '{ print $3 }' | grep -qxF "$version" || common=false
        done
        if $common && { [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; }; then
            newest=$version
        fi
    done
    [ -n "$newest" ] || { echo "no version of libc6 is in the archive for all of: ${architectures[*]}" >&2; return 1; }
    installed=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")
    [ "$installed" = "$newest" ] && return 0
    echo "glibc: $newest is the newest version that the archive has for ${architectures[*]};" \
        "the host's glibc packages move to it from $installed"
    mapfile -t host_packages < <(dpkg-query -W -f='${db:Status-Abbrev}\t${Package}:${Architecture}\t${source:Package}\n' |
        awk -F'\t' -v version="$newest" '$1 ~ /^ii/ && $3 == "glibc" { print $2 "=" version }')
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --allow-downgrades "${host_packages[@]}"
}

# require_packages WHAT PACKAGE...: stops, naming what is missing and how to
# install it, unless every package is installed.
require_packages() {
    local what=$1 missing arch
    shift
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    printf '%s: these Debian packages are missing: %s\n' "$what" "${missing[*]}" >&2
    for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^.*://p' | sort -u); do
        dpkg --print-foreign-architectures | grep -qx "$arch" ||
            printf '%s: the %s ones need that architecture first: dpkg --add-architecture %s && apt-get update\n' \
                "$what" "$arch" "$arch" >&2
    done
    printf '%s: install them with: apt-get install %s\n' "$what" "${missing[*]}" >&2
    exit 1
}
