#!/usr/bin/env bash
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Plants one fault at a time in a copy of a real, signed release folder, and
# requires release/check.sh to stop at each with the message of its own
# check. Nothing is rebuilt: each copy is changed by hand, and its
# SHA256SUMS rewritten where the fault must get past it.
#
# Usage: tests/release_check_test.sh DIST KEYRING
#   DIST is a release folder that release/release.sh made and signed,
#   KEYRING the public key that signed it, as gpgv reads it.
set -euo pipefail
dist=$(realpath "$1")
keyring=$(realpath "$2")
top=$(cd "$(dirname "$0")/.." && pwd)
check=$top/release/check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

record=$(cd "$dist" && ls -- *.buildinfo)
label=${record#crc8-table-}
label=${label%.buildinfo}
version=$(sed -n 's/^Version: //p' "$dist/$record")
table=crc8-table-$label-table.txt
linux=crc8-table-$label-x86_64-linux.tar.gz
i686=crc8-table-$label-i686-linux.tar.gz
zip=crc8-table-$label-x86_64-windows.zip
tarball=crc8-table-$label.tar.gz
amd64=crc8-table_${label}_amd64.deb
x86_64_rpm=crc8-table-$label-1.x86_64.rpm
arm64=crc8-table_${label}_arm64.deb
s390x=crc8-table_${label}_s390x.deb

# --- Changing a copy ---------------------------------------------------------------

copy=$work/copy

# resum: SHA256SUMS lists the new sums of the copy's files, and no signature
# covers it any more, as a forger without the key would leave it.
resum() {
    (cd "$copy" && awk '{ print $2 }' SHA256SUMS | xargs sha256sum -- >"$work/sums" && mv "$work/sums" SHA256SUMS)
    rm -f "$copy/SHA256SUMS.asc"
}

# in_archive ARCHIVE COMMAND...: runs the command in the unpacked ARCHIVE's
# one folder, then packs it again in its place.
in_archive() {
    local archive=$1 folder=$work/unpacked
    shift
    rm -rf "$folder"
    mkdir "$folder"
    if [[ $archive == *.zip ]]; then
        unzip -q "$copy/$archive" -d "$folder"
    else
        tar -xzf "$copy/$archive" -C "$folder"
    fi
    (cd "$folder"/* && "$@")
    rm "$copy/$archive"
    if [[ $archive == *.zip ]]; then
        (cd "$folder" && find . -type f | sort | zip -X -D -q "$copy/$archive" -@)
    else
        tar -czf "$copy/$archive" -C "$folder" .
    fi
}

# in_deb DEB COMMAND...: runs the command in the unpacked DEB (DEBIAN/ holds
# its control files), then builds it again in its place.
in_deb() {
    local deb=$1 folder=$work/deb
    shift
    rm -rf "$folder"
    dpkg-deb -R "$copy/$deb" "$folder"
    (cd "$folder" && "$@")
    dpkg-deb --root-owner-group -b "$folder" "$copy/$deb" >/dev/null
}

# program_of ARCHIVE: copies the program of a release archive to $work/program.
program_of() {
    rm -rf "$work/other"
    mkdir "$work/other"
    tar -xzf "$dist/$1" -C "$work/other"
    cp "$work/other"/*/crc8-table "$work/program"
}

# --- The faults ----------------------------------------------------------------------

passed=0
# fault WHAT EXPECTED CHECK_ARGS... -- CHANGE...: the checker, run on a copy
# changed by CHANGE, must exit 1 and print EXPECTED as one of its failures.
fault() {
    local what=$1 expected=$2 args=() status=0
    shift 2
    while [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    shift
    rm -rf "$copy"
    cp -a "$dist" "$copy"
    "$@"
    "$check" "${args[@]/#@/$copy}" >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq 1 ] && grep -qxF -- "$expected" "$work/out"; then
        printf 'caught: %s\n    %s\n' "$what" "$expected"
        # What the check saw: the first lines of its detail.
        grep -xF -A 2 -- "$expected" "$work/out" | tail -n +2 | grep '^    ' | sed 's/^/    /' | cut -c1-170 || true
        passed=$((passed + 1))
    else
        printf 'NOT CAUGHT: %s (status %s); expected the failure\n    %s\nThe checker said:\n' \
            "$what" "$status" "$expected"
        cat "$work/out"
        exit 1
    fi
}

# The copy as it is passes: every failure below is the fault's.
rm -rf "$copy"
cp -a "$dist" "$copy"
"$check" --keyring "$keyring" "$copy" "$table" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
echo "the unchanged copy passes, signature and all"

make_dynamic() {
    dpkg-deb -x "$dist/$amd64" "$work/dynamic"
    in_archive "$linux" cp "$work/dynamic/usr/bin/crc8-table" crc8-table
    resum
}
fault "a dynamic program in a static archive" "$linux: its program is static-pie: FAILED" \
    @ "$linux" -- make_dynamic

make_foreign() {
    program_of "$i686"
    in_archive "$linux" cp "$work/program" crc8-table
    resum
}
fault "a program for another processor (one that this machine runs)" \
    "$linux: a program for ELF64:X86-64: FAILED" @ "$linux" -- make_foreign

wrong_byte() {
    sed -i '2s/^01\t6B/01\t6C/' "$copy/$table"
    resum
}
fault "one wrong byte of the table" "$table: is the table: FAILED" @ "$table" -- wrong_byte

lf_only() {
    in_archive "$zip" sed -i 's/\r$//' README.txt
    resum
}
fault "a text in the zip with LF line ends" "$zip: README.txt ends its lines in CR LF: FAILED" \
    @ "$zip" -- lf_only

cr_cr_lf() {
    in_archive "$zip" sed -i 's/\r$/\r\r/' LICENSE.txt
    resum
}
fault "a text in the zip with CR CR LF line ends" \
    "$zip: LICENSE.txt ends its lines in one CR and LF: FAILED" @ "$zip" -- cr_cr_lf

fault "a missing file" "$s390x: is in the folder: FAILED" @ "$table" -- rm "$copy/$s390x"

fault "an extra file, hidden" ".notes: belongs to the release: FAILED" @ "$table" -- touch "$copy/.notes"

changed_program() {
    in_archive "$linux" sed -i 's/write error/wrote error/' crc8-table
    resum
}
fault "a changed byte of a program, under a SHA256SUMS that lists its new sum" \
    "$linux: process case disk_full: FAILED" @ "$linux" -- changed_program

other_key() {
    export GNUPGHOME=$work/other-key
    mkdir -m 700 "$GNUPGHOME"
    gpg --batch --quiet --passphrase '' --quick-gen-key 'Not crc8-table <forger@example.invalid>' \
        ed25519 sign never
    gpg --batch --yes --armor --detach-sign --output "$copy/SHA256SUMS.asc" "$copy/SHA256SUMS"
    unset GNUPGHOME
}
fault "a signature by another key" "SHA256SUMS.asc: a good signature of SHA256SUMS: FAILED" \
    --keyring "$keyring" @ "$table" -- other_key

tampered_sums() {
    sed -i '1s/^./0/; 1s/^00/11/' "$copy/SHA256SUMS"
}
fault "SHA256SUMS with one byte changed under its signature" \
    "SHA256SUMS.asc: a good signature of SHA256SUMS: FAILED" --keyring "$keyring" @ "$table" -- tampered_sums

extra_owned() {
    in_deb "$amd64" touch usr/share/doc/crc8-table/extra
    resum
}
fault "a .deb that owns a file it should not" "$amd64: owns exactly its files: FAILED" \
    @ "$amd64" -- extra_owned

other_depends() {
    in_deb "$arm64" sed -i 's/^Depends: .*/Depends: libc6 (>= 2.17)/' DEBIAN/control
    resum
}
fault "a Depends that is not what dpkg-shlibdeps computes" \
    "$arm64: Depends is what dpkg-shlibdeps computes for its program: FAILED" @ "$arm64" -- other_depends

blank_manual() {
    in_archive "$linux" sed -i "s/\"crc8\\\\-table $version\"/\"crc8\\\\-table \"/" crc8-table.1
    resum
}
fault "a manual page whose version came out blank" \
    "$linux: its manual page is of version $version, dated $(sed -n '/^## /{s/.*(\(.*\))/\1/p;q}' "$top/NEWS.md"): FAILED" \
    @ "$linux" -- blank_manual

made_up_changelog() {
    printf 'crc8-table (%s) unstable; urgency=low\n\n  * Initial release.\n' "$version" |
        gzip -9n >"$work/changelog.gz"
    in_deb "$amd64" cp "$work/changelog.gz" usr/share/doc/crc8-table/changelog.gz
    resum
}
fault "a made-up Debian changelog" "$amd64: its changelog is what the release notes give: FAILED" \
    @ "$amd64" -- made_up_changelog

unsigned() {
    rm "$copy/SHA256SUMS.asc"
}
fault "no signature, where the user has the key" "SHA256SUMS.asc: is in the folder: FAILED" \
    --keyring "$keyring" @ "$table" -- unsigned

other_record() {
    sed -i "s/^Version: .*/Version: 9.9.9/" "$copy/$record"
    resum
}
fault "a record of another version" "$record: names the release that its file name gives: FAILED" \
    @ "$table" -- other_record

other_dll() {
    in_archive "$zip" sed -i 's/msvcrt\.dll/msvcrx.dll/' crc8-table.exe
    resum
}
fault "a Windows program that needs a DLL that Windows does not have" \
    "$zip: its program imports only KERNEL32.dll and msvcrt.dll, which every Windows has: FAILED" \
    @ "$zip" -- other_dll

other_notes() {
    in_archive "$tarball" sed -i '0,/^- /s/^- /- A change that no package mentions.\n- /' NEWS.md
    resum
}
fault "release notes in the source tarball that the RPM's changelog does not hold" \
    "$x86_64_rpm: its changelog is what the release notes give: FAILED" @ "$x86_64_rpm" -- other_notes

echo "release/check.sh caught all $passed planted faults"
