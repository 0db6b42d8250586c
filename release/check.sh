#!/usr/bin/env bash
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Checks a release folder of crc8-table, as release/release.sh made it or as
# it was downloaded, without building anything: the signature of SHA256SUMS
# where there is one, the sums, that the folder holds exactly the files of a
# release and nothing hidden, and every file. Archives and packages are
# unpacked; every program must be for its processor, static-pie where it is
# a Linux download, import only what every Windows has where it is the
# Windows one, and print the table and pass the process cases under its
# emulator or Wine; the packages go through lintian, rpmlint and piuparts,
# and their changelogs and manual pages must be those of the release notes
# in the source tarball. It goes on after a failure, lists every failure at
# its end, and exits 1 if there was one.
#
# Usage: release/check.sh [--keyring FILE] DIR [FILE...]
#          With FILE..., only those files are checked besides the folder as a
#          whole. With --keyring, SHA256SUMS must be signed by a key in FILE
#          (a keyring as gpgv reads it); without it, a signature in the folder
#          is checked against gpgv's default keyring.
#        release/check.sh --requirements
#          Prints the Debian packages that it needs.
#
# It runs as root: it enters chroots (an empty root, and piuparts').
set -Eeuo pipefail
# shellcheck source=release/lib.sh
source "$(dirname "$0")/lib.sh"

keyring="" dir="" only=()
while [ $# -gt 0 ]; do
    case $1 in
    --requirements)
        {
            printf '%s\n' "${check_packages[@]}"
            for preset in "${presets[@]}"; do
                split_list "${target_run[$preset]}"
            done
        } | sort -u
        exit 0
        ;;
    --keyring)
        [ $# -ge 2 ] || { echo "check: --keyring needs a file" >&2; exit 2; }
        keyring=$(realpath "$2")
        shift
        ;;
    -*) echo "check: no option $1" >&2; exit 2 ;;
    *) if [ -z "$dir" ]; then dir=$1; else only+=("$1"); fi ;;
    esac
    shift
done
[ -n "$dir" ] || { echo "usage: release/check.sh [--keyring FILE] DIR [FILE...]" >&2; exit 2; }
[ -d "$dir" ] || { echo "check: $dir is not a folder" >&2; exit 2; }
dir=$(realpath "$dir")
# shellcheck disable=SC2046 # one package a word
require_packages check $("$0" --requirements)
[ "$(id -u)" -eq 0 ] || { echo "check: run it as root: it enters chroots" >&2; exit 2; }

# What the caller preloads (faketime's library, say) must not reach the
# programs under test, nor the chroots; tools speak in one language.
unset LD_PRELOAD
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

# report: lists every failure and ends the check.
report() {
    if [ ${#failures[@]} -gt 0 ]; then
        printf '\ncheck: %d checks failed:\n' "${#failures[@]}" >&2
        printf '  %s\n' "${failures[@]}" >&2
        exit 1
    fi
    echo "check: crc8-table $label in $dir: every check passed"
    exit 0
}

# --- The folder ----------------------------------------------------------------------

echo "== $dir"
label=unknown
mapfile -t records < <(cd "$dir" && find . -maxdepth 1 -name 'crc8-table-*.buildinfo' -printf '%P\n')
if [ ${#records[@]} -ne 1 ]; then
    fail "$dir" "holds one record of the build, crc8-table-LABEL.buildinfo" "it holds: ${records[*]:-none}"
    report
fi
record=${records[0]}
label=${record#crc8-table-}
label=${label%.buildinfo}
field() { sed -n "s/^$1: //p" "$dir/$record"; }
version=$(field Version)
commit=$(field Commit)
epoch=$(field Commit-Time | cut -d' ' -f1)
if [ "$label" = "$version" ] && [ "$(field Tag)" = "v$version" ]; then
    passed "$record" "crc8-table $version, tag v$version, commit $commit"
elif [ "$label" = "$version-snapshot-${commit:0:12}" ] && [ "$(field Snapshot)" = "$label" ]; then
    passed "$record" "a snapshot of commit $commit, not a release"
else
    fail "$record" "names the release that its file name gives" "Version: $version, Commit: $commit," \
        "Tag: $(field Tag), Snapshot: $(field Snapshot)"
fi
if ! [[ $epoch =~ ^[0-9]+$ ]] || ! grep -q '^ .* (= .*)' "$dir/$record"; then
    fail "$record" "gives the commit's time and the packages that built the release"
fi

# The signature first: only a good one makes SHA256SUMS worth believing.
if [ -e "$dir/SHA256SUMS.asc" ]; then
    gpgv_options=()
    [ -z "$keyring" ] || gpgv_options=(--keyring "$keyring")
    if gpgv "${gpgv_options[@]}" "$dir/SHA256SUMS.asc" "$dir/SHA256SUMS" >"$work/gpgv" 2>&1; then
        passed SHA256SUMS.asc "$(grep -o 'Good signature from .*' "$work/gpgv" | head -n 1)"
    else
        fail SHA256SUMS.asc "a good signature of SHA256SUMS" \
            "$(grep -v -e 'Signature made' -e 'using .* key' "$work/gpgv")"
    fi
elif [ -n "$keyring" ]; then
    fail SHA256SUMS.asc "is in the folder" "a keyring was given, but SHA256SUMS is not signed"
fi

release_files "$label" | sort >"$work/expected-sums"
{
    cat "$work/expected-sums"
    echo SHA256SUMS
    [ ! -e "$dir/SHA256SUMS.asc" ] || echo SHA256SUMS.asc
} | sort >"$work/expected"
(cd "$dir" && find . -mindepth 1 -printf '%P\n' | sort) >"$work/present"
while read -r file; do
    fail "$file" "is in the folder" "a release has it; this folder does not"
done < <(comm -23 "$work/expected" "$work/present")
while read -r file; do
    fail "$file" "belongs to the release" "not a file of crc8-table $label"
done < <(comm -13 "$work/expected" "$work/present")
if [ -f "$dir/SHA256SUMS" ]; then
    awk '{ print $2 }' "$dir/SHA256SUMS" | sed 's/^\*//' | sort >"$work/summed"
    diff "$work/summed" "$work/expected-sums" >"$work/diff" ||
        fail SHA256SUMS "lists every file of the release and nothing else" "$(cat "$work/diff")"
    (cd "$dir" && sha256sum --check --quiet --ignore-missing SHA256SUMS) >"$work/sums" 2>&1 ||
        fail SHA256SUMS "the sum of every file" "$(cat "$work/sums")"
    [ -s "$work/sums" ] || passed SHA256SUMS "$(wc -l <"$dir/SHA256SUMS") sums, all right"
fi

# --- The source tarball -------------------------------------------------------------

# The release notes, licence and README of the release come from it.
name=crc8-table-$version
tarball=crc8-table-$label.tar.gz
if ! tar -xzf "$dir/$tarball" -C "$work" 2>"$work/log" || [ ! -f "$work/$name/NEWS.md" ]; then
    fail "$tarball" "unpacks to $name/ with its release notes" "$(cat "$work/log")"
    report
fi
source=$work/$name
news=$source/NEWS.md
cmake -D NEWS="$news" -D VERSION="$version" -D MAINTAINER=- -D RPM_RELEASE="$rpm_release" \
    -D NEWEST_TIME="$epoch" -D OUT="$work/notes" -P "$release_dir/changelogs.cmake" >"$work/log" 2>&1 ||
    fail "$tarball" "its release notes name version $version, with a date" "$(cat "$work/log")"
release_date=$(cat "$work/notes/date" 2>/dev/null || true)
passed "$tarball" "$name/, release notes of $version dated $release_date"

# Is FILE among those to check?
wanted() {
    [ ${#only[@]} -eq 0 ] && return 0
    local file
    for file in "${only[@]}"; do
        [ "$(basename "$file")" = "$1" ] && return 0
    done
    return 1
}

# --- The downloads ------------------------------------------------------------------

# check_texts FILE FOLDER NAME...: every line of the texts ends in CR LF, as
# Windows writes text.
check_texts() {
    local file=$1 folder=$2 text
    shift 2
    for text in "$@"; do
        if grep -q $'[^\r]$\|^$' "$folder/$text"; then
            fail "$file" "$text ends its lines in CR LF" "lines that end in LF alone: $(grep -c $'[^\r]$\|^$' "$folder/$text")"
        elif grep -q $'\r\r$' "$folder/$text"; then
            fail "$file" "$text ends its lines in one CR and LF" "lines that end in CR CR LF: $(grep -c $'\r\r$' "$folder/$text")"
        fi
    done
}

# check_static_pie FILE PROGRAM: a program that needs nothing from the system
# it runs on, and is position-independent, so its addresses are randomised.
check_static_pie() {
    local headers
    headers=$(readelf -hlW -dW "$2" 2>&1)
    if [[ $headers == *INTERP* || $headers == *NEEDED* || $headers != *"DYN (Position-Independent"* ]]; then
        fail "$1" "its program is static-pie" "$(grep -E 'Type:|INTERP|NEEDED|interpreter' <<<"$headers")"
    fi
}

# check_empty_root FILE PROGRAM PRESET: the static program prints the table
# in a root that holds nothing but itself (and the static emulator of a
# foreign one), and reports a full disk there.
check_empty_root() {
    local root=$work/root run=(/crc8-table) status=0 emulator
    rm -rf "$root"
    mkdir "$root"
    cp "$2" "$root/crc8-table"
    emulator=${target_emulator[$3]}
    if [ "$emulator" != - ]; then
        cp "$(command -v "$emulator")" "$root/emulator"
        run=(/emulator /crc8-table)
    fi
    check_table "$1" "$golden" chroot "$root" "${run[@]}" || return 0
    chroot "$root" "${run[@]}" >/dev/full 2>"$work/err" || status=$?
    if [ "$status" -ne 1 ] || [ "$(cat "$work/err")" != "crc8-table: write error: No space left on device" ]; then
        fail "$1" "its program reports a full disk in an empty root" "status $status: $(cat "$work/err")"
    fi
}

# check_archive PRESET FILE: a download holds its one folder with exactly its
# files: the program, the documents of the source tarball, its manual page
# of this release, and the notices of the libraries linked into it; the
# program is for its processor, self-contained, and prints the table and
# passes the process cases under its emulator.
check_archive() {
    local preset=$1 file=$2 download=${target_download[$1]} before=${#failures[@]}
    local unpacked=$work/$file folder program runs_on libc=${target_libc[$1]%-source} expected=$golden
    folder=$unpacked/$name-$download
    mkdir "$unpacked"
    # Both unpackers keep every member inside the folder (cmake -E tar would
    # follow a zip's ../ out of it).
    if [[ $download == *-windows ]]; then
        unzip -q "$dir/$file" -d "$unpacked" >"$work/log" 2>&1
    else
        tar -xzf "$dir/$file" -C "$unpacked" >"$work/log" 2>&1
    fi || { fail "$file" "unpacks" "$(cat "$work/log")"; return 0; }

    local members=(crc8-table crc8-table.1 LICENSE README.md NEWS.md THIRD-PARTY-NOTICES)
    [[ $download == *-windows ]] &&
        members=(crc8-table.exe LICENSE.txt README.txt MANUAL.txt THIRD-PARTY-NOTICES.txt)
    (cd "$unpacked" && find . -mindepth 1 -printf '%P\n' | sort) >"$work/present"
    printf '%s\n' "$name-$download" "${members[@]/#/$name-$download/}" | sort >"$work/expected"
    diff "$work/present" "$work/expected" >"$work/diff" ||
        { fail "$file" "holds exactly its folder and files" "$(cat "$work/diff")"; return 0; }

    if [[ $download == *-windows ]]; then
        check_texts "$file" "$folder" LICENSE.txt README.txt MANUAL.txt THIRD-PARTY-NOTICES.txt
        sed 's/$/\r/' "$source/LICENSE" | cmp -s - "$folder/LICENSE.txt" ||
            fail "$file" "LICENSE.txt is the source tarball's LICENSE"
        sed 's/$/\r/' "$source/README.md" | cmp -s - "$folder/README.txt" ||
            fail "$file" "README.txt is the source tarball's README.md"
        grep -q "crc8-table $version *$release_date" "$folder/MANUAL.txt" ||
            fail "$file" "MANUAL.txt is of version $version, dated $release_date" "$(tail -n 2 "$folder/MANUAL.txt")"
        grep -q 'MinGW-w64' "$folder/THIRD-PARTY-NOTICES.txt" ||
            fail "$file" "THIRD-PARTY-NOTICES.txt holds MinGW-w64's notices"
        program=$folder/crc8-table.exe
        sed 's/$/\r/' "$golden" >"$work/golden-crlf"
        expected=$work/golden-crlf
        runs_on=windows
        local imports
        imports=$(objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | xargs)
        [ "$imports" = "kernel32.dll msvcrt.dll" ] ||
            fail "$file" "its program imports only KERNEL32.dll and msvcrt.dll, which every Windows has" \
                "it imports: $imports"
    else
        local doc
        for doc in LICENSE README.md NEWS.md; do
            cmp -s "$source/$doc" "$folder/$doc" || fail "$file" "$doc is the source tarball's"
        done
        check_manual "$file" "$folder/crc8-table.1" "$version" "$release_date"
        grep -q 'musl' "$folder/THIRD-PARTY-NOTICES" || fail "$file" "THIRD-PARTY-NOTICES holds musl's notice"
        program=$folder/crc8-table
        runs_on=native
        check_static_pie "$file" "$program"
    fi
    check_machine "$file" "$program" "$preset"
    [ ${#failures[@]} -eq "$before" ] || return 0

    local emulator
    mapfile -t emulator < <(emulator_words "$preset")
    [ "$runs_on" = windows ] || [ ${#emulator[@]} -eq 0 ] || runs_on=emulator
    # Wine sets up or updates its prefix when it first starts, and says so on
    # standard error; that happens here, before the program is judged.
    [ "$runs_on" != windows ] || "${emulator[@]}" wineboot >/dev/null 2>&1 || true
    check_table "$file" "$expected" "${emulator[@]}" "$program" || return 0
    check_process_cases "$file" "$runs_on" "$libc" "${emulator[@]}" "$program"
    [ "$runs_on" = windows ] || check_empty_root "$file" "$program" "$preset"
    [ ${#failures[@]} -eq "$before" ] || return 0
    passed "$file" "files, ${target_machine[$preset]}, $libc, the table, $cases_summary"
}

# check_rpm PRESET FILE: the RPM package is of this version and processor,
# rpmlint finds nothing, it requires what rpm's own generator finds that its
# program needs, it is not relocatable, owns exactly its files, has the
# changelog and manual page of the release notes, installs into an empty
# root, and its program prints the table and passes the process cases.
check_rpm() {
    local preset=$1 file=$2 arch=${target_rpm[$1]} before=${#failures[@]} root=$work/$2
    local query
    query=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{PREFIXES}' "$dir/$file" 2>&1)
    [ "$query" = "crc8-table $version $rpm_release $arch (none)" ] ||
        fail "$file" "is crc8-table $version-$rpm_release for $arch, not relocatable" "$query"
    # rpmlint also wants the file named as the package is; a snapshot's is not.
    mkdir "$work/rpmlint-$file"
    cp "$dir/$file" "$work/rpmlint-$file/crc8-table-$version-$rpm_release.$arch.rpm"
    rpmlint -c "$release_dir/rpmlint.toml" "$work/rpmlint-$file"/*.rpm >"$work/rpmlint" 2>&1 || true
    grep -q ' 0 errors, 0 warnings' "$work/rpmlint" ||
        fail "$file" "rpmlint finds 0 errors and 0 warnings" "$(cat "$work/rpmlint")"
    rpm -qp --list "$dir/$file" 2>/dev/null >"$work/owned"
    printf '%s\n' /usr/bin/crc8-table /usr/share/doc/crc8-table \
        /usr/share/doc/crc8-table/changelog.gz /usr/share/doc/crc8-table/copyright \
        /usr/share/man/man1/crc8-table.1.gz | diff "$work/owned" - >"$work/diff" ||
        fail "$file" "owns exactly its files" "$(cat "$work/diff")"
    if cmake -D NEWS="$news" -D VERSION="$version" \
        -D MAINTAINER="$(rpm -qp --queryformat '%{PACKAGER}' "$dir/$file")" -D RPM_RELEASE="$rpm_release" \
        -D NEWEST_TIME="$epoch" -D OUT="$work/rpm-notes" -P "$release_dir/changelogs.cmake" >"$work/log" 2>&1; then
        rpm -qp --changelog "$dir/$file" 2>/dev/null | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$work/changelog"
        sed 's/%%/%/g' "$work/rpm-notes/rpm-changelog" | diff "$work/changelog" - >"$work/diff" ||
            fail "$file" "its changelog is what the release notes give" "$(head -n 20 "$work/diff")"
    else
        fail "$file" "the release notes give a changelog" "$(cat "$work/log")"
    fi

    if ! rpm --root "$root" --nodeps --ignorearch --noscripts -i "$dir/$file" >"$work/log" 2>&1; then
        fail "$file" "rpm installs it into an empty root" "$(cat "$work/log")"
        return 0
    fi
    local program=$root/usr/bin/crc8-table requires computed
    gzip -dc "$root/usr/share/man/man1/crc8-table.1.gz" >"$work/manual"
    check_manual "$file" "$work/manual" "$version" "$release_date"
    check_machine "$file" "$program" "$preset"
    requires=$(rpm -qp --requires "$dir/$file" 2>/dev/null | grep -v '^rpmlib(' | sort)
    computed=$(/usr/lib/rpm/elfdeps --requires "$program" | sort)
    if [ -z "$computed" ] || [ "$requires" != "$computed" ]; then
        fail "$file" "Requires is what rpm's generator finds for its program" "Requires: $requires" \
            "generator: $computed"
    fi
    [ ${#failures[@]} -eq "$before" ] || return 0

    local emulator runs_on=native
    mapfile -t emulator < <(emulator_words "$preset")
    [ ${#emulator[@]} -eq 0 ] || runs_on=emulator
    check_table "$file" "$golden" "${emulator[@]}" "$program" || return 0
    check_process_cases "$file" "$runs_on" glibc "${emulator[@]}" "$program"
    [ ${#failures[@]} -eq "$before" ] || return 0
    passed "$file" "rpmlint: clean, Requires, files, changelog, manual, the table, $cases_summary"
}

# check_piuparts FILE: piuparts installs, removes and purges the package in
# a clean Debian 12 and finds nothing left behind.
check_piuparts() {
    local base
    base=$(minbase_tarball) || { fail "$1" "a clean Debian 12 for piuparts"; return 0; }
    if piuparts -b "$base" -d bookworm -m "$(apt_source_uri bookworm)" --no-upgrade-test \
        "$dir/$1" >"$work/piuparts.log" 2>&1; then
        passed "$1" "piuparts: installed, removed and purged in a clean Debian 12"
    else
        fail "$1" "piuparts installs, removes and purges it" \
            "$(grep -E 'ERROR|FAIL' -A 10 "$work/piuparts.log" | head -n 40)"
    fi
}

for preset in "${presets[@]}"; do
    download=${target_download[$preset]}
    file=crc8-table-$label-$download.tar.gz
    [[ $download == *-windows ]] && file=crc8-table-$label-$download.zip
    if [ -f "$dir/$file" ] && wanted "$file"; then
        check_archive "$preset" "$file"
    fi
    deb=crc8-table_${label}_${target_deb[$preset]}.deb
    if [ "${target_deb[$preset]}" != - ] && [ -f "$dir/$deb" ] && wanted "$deb"; then
        check_deb "$dir/$deb" "${target_deb[$preset]}" "$preset" "$version" "$news" "$epoch"
        [ "${target_deb[$preset]}" != "$(dpkg --print-architecture)" ] || check_piuparts "$deb"
    fi
    rpm=crc8-table-$label-$rpm_release.${target_rpm[$preset]}.rpm
    if [ "${target_rpm[$preset]}" != - ] && [ -f "$dir/$rpm" ] && wanted "$rpm"; then
        check_rpm "$preset" "$rpm"
    fi
done

table=crc8-table-$label-table.txt
if [ -f "$dir/$table" ] && wanted "$table"; then
    if cmp "$dir/$table" "$golden" >"$work/cmp" 2>&1; then
        passed "$table" "the table"
    else
        fail "$table" "is the table" "$(cat "$work/cmp")" "$(diff "$dir/$table" "$golden" | head -n 6)"
    fi
fi

report
