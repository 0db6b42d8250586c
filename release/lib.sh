# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034 # the scripts that source it use what it sets

# What .ci/run, release/release.sh and release/check.sh share: the list of
# targets, Debian packages (which are missing, installing them), the
# machine's apt sources, the reporting of checks, and the checks that more
# than one of them makes: a program's machine, its process cases, and a
# Debian package. Sourced, not run.

release_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project_dir=$(dirname "$release_dir")
golden=$project_dir/tests/check_table.golden

# The RPM release number of the packages, which cmake/packaging.cmake sets.
rpm_release=$(sed -n 's/^set(CPACK_RPM_PACKAGE_RELEASE \([0-9]*\))$/\1/p' "$project_dir/cmake/packaging.cmake")

# The project's version, as project() in CMakeLists.txt gives it.
project_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$project_dir/CMakeLists.txt" | head -n 1)

# --- The targets ---------------------------------------------------------------

# The targets of release/targets in the list's order, and each one's fields,
# keyed by preset ("-" where a field is empty).
presets=()
declare -A target_download=() target_libc=() target_deb=() target_rpm=() target_machine=() \
    target_emulator=() target_build=() target_run=() target_test=()
read_targets() {
    local preset download libc deb rpm machine emulator build run test
    while read -r preset download libc deb rpm machine emulator build run test; do
        [[ -z $preset || $preset == \#* ]] && continue
        presets+=("$preset")
        target_download[$preset]=$download
        target_libc[$preset]=$libc
        target_deb[$preset]=$deb
        target_rpm[$preset]=$rpm
        target_machine[$preset]=$machine
        target_emulator[$preset]=$emulator
        target_build[$preset]=$build
        target_run[$preset]=$run
        target_test[$preset]=$test
    done <"$release_dir/targets"
}
read_targets

# release_files LABEL: the names of the files of a release labelled LABEL
# (its version; for a snapshot, the version and -snapshot-COMMIT), all but
# SHA256SUMS and its signature, in the order that they are made.
release_files() {
    local label=$1 preset download
    echo "crc8-table-$label.tar.gz"
    for preset in "${presets[@]}"; do
        download=${target_download[$preset]}
        if [[ $download == *-windows ]]; then
            echo "crc8-table-$label-$download.zip"
        else
            echo "crc8-table-$label-$download.tar.gz"
        fi
        [ "${target_deb[$preset]}" = - ] || echo "crc8-table_${label}_${target_deb[$preset]}.deb"
        [ "${target_rpm[$preset]}" = - ] || echo "crc8-table-$label-$rpm_release.${target_rpm[$preset]}.rpm"
    done
    echo "crc8-table-$label-table.txt"
    echo "crc8-table-$label.buildinfo"
}

# The Debian packages that make a release's files besides each target's
# build packages (the source tarball's tests need GoogleTest and strace),
# and those that check a release folder besides each target's run packages.
release_packages=(cmake make git binutils dpkg-dev groff-base gzip tar zip rpm libgtest-dev strace)
check_packages=(cmake binutils dpkg-dev gzip tar unzip gpgv strace lintian rpm rpmlint piuparts debootstrap)

# split_list LIST: prints the comma-separated LIST one item a line ("-" is
# none).
split_list() {
    [ "$1" = - ] || tr ',' '\n' <<<"$1"
}

# emulator_words PRESET: the words that run one of PRESET's programs on
# this machine (none for the host's own).
emulator_words() {
    local emulator=${target_emulator[$1]}
    if [ "$emulator" = - ]; then
        return 0
    elif [ "${target_libc[$1]}" = mingw-w64 ]; then
        printf '%s\n' env WINEDEBUG=-all "$emulator"
    else
        printf '%s\n' "$emulator"
    fi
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
# architecture in, at the version that the host's own copy has: a Multi-Arch:
# same package must be of one version everywhere, and apt would otherwise
# upgrade the host's copy to one that the other architecture may not have.
apt_updated=false
install_packages() {
    local missing=() pkg version
    for pkg in $(missing_packages "$@"); do
        if [[ $pkg == *:* ]]; then
            if ! dpkg --print-foreign-architectures | grep -qx "${pkg#*:}"; then
                dpkg --add-architecture "${pkg#*:}"
                apt_updated=false
            fi
            version=$(dpkg-query -W -f='${Version}' "${pkg%:*}:$(dpkg --print-architecture)" 2>/dev/null) ||
                version=""
            [ -z "$version" ] || pkg+="=$version"
        fi
        missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    if ! $apt_updated; then
        apt-get update -q
        apt_updated=true
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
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

# apt_source_uri SUITE: the URI of the machine's own apt source for SUITE
# (bookworm, say), from its deb822 .sources files or its one-line lists.
apt_source_uri() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$1" '
        /^[ \t]*$/ { if (deb && found && uri != "") { print uri; exit } deb = found = 0; uri = ""; next }
        /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
        END { if (deb && found && uri != "") print uri }' | head -n 1)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -E 's/\[[^]]*\]//' | awk -v suite="$1" '$1 == "deb" && $3 == suite { print $2; exit }')
    fi
    [ -n "$uri" ] || { echo "no apt source of this machine carries $1" >&2; return 1; }
    echo "$uri"
}

# minbase_tarball: prints the path of a clean Debian 12 root
# (debootstrap --variant=minbase) made from the machine's apt source. It is
# kept in ~/.cache while the machine's view of that source is the same, and
# made anew once apt has seen the source move on.
minbase_tarball() {
    local cache=${XDG_CACHE_HOME:-$HOME/.cache}/crc8-table key base root uri
    key=$(cat /var/lib/apt/lists/*_dists_bookworm*_InRelease /var/lib/apt/lists/*_dists_bookworm*_Release \
        2>/dev/null | sha256sum | cut -c1-16)
    base=$cache/bookworm-minbase-$key.tgz
    if [ ! -f "$base" ]; then
        uri=$(apt_source_uri bookworm)
        mkdir -p "$cache"
        root=$(mktemp -d)
        debootstrap --variant=minbase bookworm "$root" "$uri" >"$root.log" 2>&1 ||
            { tail -n 20 "$root.log" >&2; rm -rf "$root" "$root.log"; return 1; }
        tar -C "$root" -czf "$base.new" .
        rm -rf "$root" "$root.log"
        rm -f "$cache"/bookworm-minbase*.tgz
        mv "$base.new" "$base"
    fi
    echo "$base"
}

# --- Reporting checks -----------------------------------------------------------------

# Every failed check is printed when it fails and kept in `failures`; a
# command that checks many files goes on after a failure and lists them all
# at its end. A check function tells its caller whether it passed by what it
# added to `failures`.
failures=()

# fail FILE CHECK [DETAIL...]: a check of FILE failed.
fail() {
    local file=$1 check=$2
    shift 2
    printf '%s: %s: FAILED\n' "$file" "$check" >&2
    [ $# -eq 0 ] || printf '%s\n' "$@" | sed 's/^/    /' >&2
    failures+=("$file: $check")
}

# passed FILE WHAT: a check of FILE passed.
passed() {
    printf '  %-46s %s\n' "$1" "$2"
}

# --- Checks of a program ------------------------------------------------------------

# machine_of PROGRAM: what the program is, in release/targets' words: its ELF
# class and the last word of its machine (ELF64:X86-64), or for a Windows
# program PE32+ or PE32 and objdump's architecture (PE32+:x86-64).
machine_of() {
    local header
    if header=$(LC_ALL=C readelf -h "$1" 2>/dev/null); then
        awk '/^ *Class:/ { class = $2 } /^ *Machine:/ { machine = $NF }
             END { print class ":" machine }' <<<"$header"
    elif header=$(LC_ALL=C objdump -f -p "$1" 2>/dev/null); then
        awk '/^architecture:/ { sub(/,$/, "", $2); n = split($2, part, ":"); machine = part[n] }
             /^Magic/ { class = $3; gsub(/[()]/, "", class) }
             END { print class ":" machine }' <<<"$header"
    else
        echo "neither ELF nor PE"
    fi
}

# check_machine FILE PROGRAM PRESET: the program is built for PRESET's
# processor, whether or not this machine could run it anyway.
check_machine() {
    local machine
    machine=$(machine_of "$2")
    [ "$machine" = "${target_machine[$3]}" ] ||
        fail "$1" "a program for ${target_machine[$3]}" "$2 is $machine"
}

# check_table FILE EXPECTED COMMAND...: the command prints exactly EXPECTED,
# nothing on standard error, and exits 0. Returns 1 when it does not.
check_table() {
    local file=$1 expected=$2 out err status=0 result=0
    shift 2
    out=$(mktemp) err=$(mktemp)
    "$@" >"$out" 2>"$err" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$err" ]; then
        fail "$file" "its program prints the table" "exit status $status: $(head -c 2000 "$err")"
        result=1
    elif ! cmp -s "$out" "$expected"; then
        fail "$file" "its program prints the table" \
            "$(cmp "$out" "$expected" 2>&1; diff "$out" "$expected" | head -n 6)"
        result=1
    fi
    rm -f "$out" "$err"
    return $result
}

# check_process_cases FILE RUNS_ON LIBC COMMAND...: every case of
# tests/program_test.sh (exit statuses, exact messages, closed output, full
# disk, SIGPIPE ignored and default) passes or is skipped with its reason.
# Sets `cases_summary` to what ran.
check_process_cases() {
    local file=$1 runs_on=$2 libc=$3 case log status passed=0 skipped=()
    shift 3
    log=$(mktemp)
    for case in $(bash "$project_dir/tests/program_test.sh" --cases); do
        status=0
        bash "$project_dir/tests/program_test.sh" "$case" "$golden" "$runs_on" "$libc" "$@" \
            >"$log" 2>&1 || status=$?
        case $status in
        0) passed=$((passed + 1)) ;;
        77) skipped+=("$case") ;;
        *) fail "$file" "process case $case" "$(cat "$log")" ;;
        esac
    done
    rm -f "$log"
    cases_summary="$passed process cases passed"
    [ ${#skipped[@]} -eq 0 ] || cases_summary+=", skipped: ${skipped[*]}"
}

# --- The Debian package ----------------------------------------------------------------

# check_deb DEB ARCH PRESET VERSION NEWS EPOCH: the Debian package of PRESET
# holds exactly its files, is for ARCH and VERSION, depends on what
# dpkg-shlibdeps computes for the program inside, has the changelog that the
# release notes NEWS give (the newest entry dated EPOCH), a manual page of
# that version and date, no lintian tag, and a program of the right machine
# that prints the table and passes the process cases. Prints what it checked.
check_deb() {
    local deb=$1 arch=$2 preset=$3 version=$4 news=$5 epoch=$6 file work field want \
        before=${#failures[@]}
    file=$(basename "$deb")
    work=$(mktemp -d)
    if ! dpkg-deb -x "$deb" "$work/root" 2>"$work/log"; then
        fail "$file" "dpkg-deb unpacks it" "$(cat "$work/log")"
        rm -rf "$work"
        return 0
    fi

    for field in Package Version Architecture; do
        case $field in
        Package) want=crc8-table ;;
        Version) want=$version ;;
        Architecture) want=$arch ;;
        esac
        [ "$(dpkg-deb -f "$deb" "$field")" = "$want" ] ||
            fail "$file" "its $field is $want" "$field: $(dpkg-deb -f "$deb" "$field")"
    done

    dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./||; s|/$||' | grep . >"$work/owned"
    printf '%s\n' usr usr/bin usr/bin/crc8-table usr/share usr/share/doc usr/share/doc/crc8-table \
        usr/share/doc/crc8-table/changelog.gz usr/share/doc/crc8-table/copyright usr/share/man \
        usr/share/man/man1 usr/share/man/man1/crc8-table.1.gz >"$work/expected"
    diff "$work/owned" "$work/expected" >"$work/diff" ||
        fail "$file" "owns exactly its files" "$(cat "$work/diff")"

    local program=$work/root/usr/bin/crc8-table depends computed
    check_machine "$file" "$program" "$preset"
    depends=$(dpkg-deb -f "$deb" Depends)
    mkdir -p "$work/shlibdeps/debian"
    printf 'Source: crc8-table\n\nPackage: crc8-table\nArchitecture: any\n' \
        >"$work/shlibdeps/debian/control"
    computed=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$program" 2>"$work/log" |
        sed -n 's/^shlibs:Depends=//p')
    if [ -z "$computed" ]; then
        fail "$file" "dpkg-shlibdeps computes a Depends for its program" "$(cat "$work/log")"
    elif [ "$depends" != "$computed" ]; then
        fail "$file" "Depends is what dpkg-shlibdeps computes for its program" "Depends: $depends" \
            "dpkg-shlibdeps: $computed"
    fi

    if cmake -D NEWS="$news" -D VERSION="$version" -D MAINTAINER="$(dpkg-deb -f "$deb" Maintainer)" \
        -D RPM_RELEASE="$rpm_release" -D NEWEST_TIME="$epoch" -D OUT="$work/notes" \
        -P "$release_dir/changelogs.cmake" >"$work/log" 2>&1; then
        gzip -dc "$work/root/usr/share/doc/crc8-table/changelog.gz" >"$work/changelog"
        diff "$work/changelog" "$work/notes/changelog" >"$work/diff" ||
            fail "$file" "its changelog is what the release notes give" "$(head -n 20 "$work/diff")"
        gzip -dc "$work/root/usr/share/man/man1/crc8-table.1.gz" >"$work/manual"
        check_manual "$file" "$work/manual" "$version" "$(cat "$work/notes/date")"
    else
        fail "$file" "the release notes give a changelog" "$(cat "$work/log")"
    fi

    local tags
    tags=$(lintian --pedantic -I -E --fail-on none "$deb" 2>"$work/log") ||
        fail "$file" "lintian runs" "$(cat "$work/log")"
    [ -z "$tags" ] || fail "$file" "lintian --pedantic -I -E finds nothing" "$tags"

    local runs_on=native emulator
    mapfile -t emulator < <(emulator_words "$preset")
    [ ${#emulator[@]} -eq 0 ] || runs_on=emulator
    if check_table "$file" "$golden" "${emulator[@]}" "$program"; then
        check_process_cases "$file" "$runs_on" glibc "${emulator[@]}" "$program"
    fi
    rm -rf "$work"
    [ ${#failures[@]} -eq "$before" ] || return 0
    passed "$file" "files, Depends: $depends, changelog, manual, lintian: no tags, the table, $cases_summary"
}

# check_manual FILE PAGE VERSION DATE: the manual page carries the version and
# the date of the release.
check_manual() {
    local want=".TH CRC8\\-TABLE 1 $4 \"crc8\\-table $3\" \"User Commands\""
    if [ -z "$4" ] || [ "$(grep '^\.TH ' "$2")" != "$want" ]; then
        fail "$1" "its manual page is of version $3, dated $4" "$(grep '^\.TH ' "$2")"
    fi
}
