#!/usr/bin/env bash
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Makes the release of the commit checked out: the source tarball, a static
# program for every Linux target, the Windows zip, the Debian and RPM
# packages, the table as text, and SHA256SUMS. Every file is unpacked and its
# program run before SHA256SUMS is written; a failed check stops the command,
# names the file and the check, and leaves no SHA256SUMS behind.
#
# Usage: release/release.sh [WORK_DIR]     builds in WORK_DIR (default
#                                          build-release) and writes the
#                                          release into WORK_DIR/dist
#        release/release.sh --requirements prints the Debian packages it needs
#
# It runs as root, as it enters chroots (an empty root, and piuparts').
set -Eeuo pipefail
cd "$(dirname "$0")/.."
top=$PWD
golden=$top/tests/check_table.golden

# The Debian packages that the release needs besides Debian's essential ones
# and each target's own (the build column of release/targets).
common_packages=(cmake git binutils dpkg-dev file groff-base zip rpm rpmlint lintian
    piuparts debootstrap)

# Where piuparts' clean Debian 12 comes from.
mirror=http://deb.debian.org/debian

# The targets: preset, download, deb, rpm, build packages, test packages.
targets=()
while read -r line; do
    targets+=("$line")
done < <(grep -v -e '^#' -e '^[[:space:]]*$' release/targets)

requirements() {
    local line build
    printf '%s\n' "${common_packages[@]}"
    for line in "${targets[@]}"; do
        read -r _ _ _ _ build _ <<<"$line"
        tr ',' '\n' <<<"$build"
    done
}

if [ "${1-}" = --requirements ]; then
    requirements | sort -u
    exit 0
fi

die() {
    printf 'release: %s\n' "$@" >&2
    exit 1
}

# --- Before anything is built ------------------------------------------------

[ -n "$(git status --porcelain)" ] &&
    die "the checkout has uncommitted changes, which the source tarball would not hold:" \
        "$(git status --short)" "commit or stash them first"

missing=()
for pkg in $(requirements | sort -u); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    message=("these Debian packages are missing: ${missing[*]}")
    for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^.*://p' | sort -u); do
        dpkg --print-foreign-architectures | grep -qx "$arch" ||
            message+=("the $arch ones need that architecture first: dpkg --add-architecture $arch && apt-get update")
    done
    die "${message[@]}" "install them with: apt-get install ${missing[*]}"
fi

[ "$(id -u)" -eq 0 ] || die "run it as root: it enters chroots (an empty root, and piuparts')"

# Nothing of the builder's own settings may reach the files: the umask that
# dpkg-buildpackage also sets, one locale and time zone, no compiler flags or
# CMake defaults from the environment, and the commit's time on everything.
umask 022
export LC_ALL=C TZ=UTC
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS CMAKE_GENERATOR CMAKE_TOOLCHAIN_FILE CMAKE_BUILD_TYPE \
    DESTDIR MAKEFLAGS
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# The work folder is emptied first, so it must be one that this command made.
work=$(realpath -m "${1:-build-release}")
if [ -e "$work" ] && [ ! -e "$work/.crc8-table-release" ] && [ -n "$(ls -A "$work")" ]; then
    die "$work holds files that this command did not make; name a new or empty folder"
fi
rm -rf "$work"
mkdir -p "$work/logs" "$work/stage" "$work/check" "$work/tmp"
touch "$work/.crc8-table-release"
dist=$work/dist
mkdir "$dist"
logs=$work/logs
tmp=$work/tmp
trap 'echo "release: stopped where this failed: $BASH_COMMAND" >&2' ERR

# step NAME COMMAND...: runs the command in a subshell with its output in
# logs/NAME.log, which is shown if it fails.
step() {
    local name=$1
    shift
    if ! ("$@") >"$logs/$name.log" 2>&1; then
        tail -n 40 "$logs/$name.log" >&2
        die "$name failed: $*"
    fi
}

# fail FILE CHECK DETAIL...: a check of a release file failed.
fail() {
    local file=$1 check=$2
    shift 2
    [ $# -eq 0 ] || printf '%s\n' "$@" >&2
    die "$file: $check: FAILED"
}

passed() {
    printf '  %-44s %s\n' "$1" "$2"
}

# in_dir DIR COMMAND...: runs the command in DIR (within a step's subshell).
in_dir() {
    cd "$1" && shift && "$@"
}

# --- The source tarball --------------------------------------------------------

echo "== source tarball"
step configure-checkout cmake -S "$top" -B "$work/build/checkout" -DBUILD_TESTING=OFF
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/checkout/CMakeCache.txt")
name=crc8-table-$version
step dist cmake --build "$work/build/checkout" --target dist
cp "$work/build/checkout/$name.tar.gz" "$dist/"
diff <(tar -tzf "$dist/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | sort) \
    <(git ls-files | sort) >"$tmp/files" ||
    fail "$name.tar.gz" "holds exactly the files of the commit" "$(cat "$tmp/files")"
passed "$name.tar.gz" "holds the $(git ls-files | wc -l) files of commit $(git rev-parse --short HEAD)"

# Everything else is built from the tarball, read-only, so that what is
# released is what the tarball makes.
tar -xzf "$dist/$name.tar.gz" -C "$work"
source=$work/$name
chmod -R a-w "$source"

# --- Checks ----------------------------------------------------------------------

# expect_table FILE GOLDEN COMMAND...: the command must print exactly GOLDEN,
# nothing on standard error, and exit 0.
expect_table() {
    local file=$1 expected=$2 status=0
    shift 2
    "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
    [ "$status" -eq 0 ] || fail "$file" "running it" "exit status $status: $(cat "$tmp/err")"
    [ -s "$tmp/err" ] && fail "$file" "running it" "standard error: $(cat "$tmp/err")"
    cmp "$tmp/out" "$expected" >&2 || fail "$file" "its table against $expected"
    return 0
}

# expect_files FILE DIR NAME...: DIR must hold exactly the files NAME....
expect_files() {
    local file=$1 dir=$2
    shift 2
    diff <(cd "$dir" && find . -type f | sed 's|^\./||' | sort) <(printf '%s\n' "$@" | sort) \
        >"$tmp/files" || fail "$file" "holds exactly its files" "$(cat "$tmp/files")"
}

# check_static FILE PROGRAM EMULATOR...: the program has no interpreter and
# no shared library, prints the table, and does so again inside an empty
# root, where a full disk must still be reported. A program that the host
# cannot run itself takes the emulator's static program into the root with it.
check_static() {
    local file=$1 program=$2
    shift 2
    local headers
    headers=$(readelf -lW -dW "$program")
    if [[ $headers == *INTERP* || $headers == *NEEDED* ]]; then
        fail "$file" "is statically linked" "$headers"
    fi
    expect_table "$file" "$golden" "$@" "$program"

    local root=$tmp/root run=(/crc8-table)
    rm -rf "$root"
    mkdir "$root"
    cp "$program" "$root/crc8-table"
    if [ $# -gt 0 ]; then
        cp "$(command -v "$1")" "$root/emulator"
        run=(/emulator /crc8-table)
    fi
    expect_table "$file" "$golden" chroot "$root" "${run[@]}"
    local status=0
    chroot "$root" "${run[@]}" >/dev/full 2>"$tmp/err" || status=$?
    if [ "$status" -ne 1 ] || [ "$(cat "$tmp/err")" != "crc8-table: write error: No space left on device" ]; then
        fail "$file" "reporting a full disk in an empty root" "status $status: $(cat "$tmp/err")"
    fi
}

# The table in the form that Windows' text mode writes, and a copy of a text
# file in that form.
sed 's/$/\r/' "$golden" >"$tmp/golden-crlf"
crlf() {
    sed 's/$/\r/' "$1" >"$2"
}

# --- Making and checking each file ------------------------------------------------

# linux_archive PRESET ARCHIVE INSTALLED EMULATOR...: packs the static program
# installed under INSTALLED with its documents into ARCHIVE.tar.gz, then
# unpacks and checks it.
linux_archive() {
    local preset=$1 archive=$2 installed=$3
    shift 3
    local folder=$work/stage/$archive
    mkdir "$folder"
    cp "$installed/bin/crc8-table" "$folder/"
    gzip -dc "$installed/share/man/man1/crc8-table.1.gz" >"$folder/crc8-table.1"
    cp "$source/LICENSE" "$source/README.md" "$source/NEWS.md" "$folder/"
    chmod 0755 "$folder" "$folder/crc8-table"
    chmod 0644 "$folder/crc8-table.1" "$folder/LICENSE" "$folder/README.md" "$folder/NEWS.md"
    (cd "$work/stage" && tar --create --format=gnu --sort=name --owner=0 --group=0 \
        --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" "$archive") | gzip -9n >"$dist/$archive.tar.gz"
    expected+=("$archive.tar.gz")

    local unpacked=$work/check/$archive
    mkdir "$unpacked"
    tar -xzf "$dist/$archive.tar.gz" -C "$unpacked"
    expect_files "$archive.tar.gz" "$unpacked" "$archive/crc8-table" "$archive/crc8-table.1" \
        "$archive/LICENSE" "$archive/README.md" "$archive/NEWS.md"
    check_static "$archive.tar.gz" "$unpacked/$archive/crc8-table" "$@"
    passed "$archive.tar.gz" "static, the table${1:+ under $1}, in an empty root"

    # The host's own program also gives the table as a file of its own.
    if [ "$preset" = default ]; then
        cp "$tmp/out" "$dist/$name-table.txt"
        cmp "$dist/$name-table.txt" "$golden" || fail "$name-table.txt" "against $golden"
        expected+=("$name-table.txt")
        passed "$name-table.txt" "printed by the x86_64 program"
    fi
}

# windows_zip ARCHIVE INSTALLED EMULATOR...: packs the program installed
# under INSTALLED with its documents, as Windows text, into ARCHIVE.zip, then
# unpacks and checks it.
windows_zip() {
    local archive=$1 installed=$2
    shift 2
    local folder=$work/stage/$archive
    mkdir "$folder"
    cp "$installed/bin/crc8-table.exe" "$folder/"
    crlf "$source/LICENSE" "$folder/LICENSE.txt"
    crlf "$source/README.md" "$folder/README.txt"
    gzip -dc "$installed/share/man/man1/crc8-table.1.gz" | groff -man -Tascii -P-cbu >"$tmp/manual"
    crlf "$tmp/manual" "$folder/MANUAL.txt"
    chmod 0755 "$folder" "$folder/crc8-table.exe"
    chmod 0644 "$folder"/*.txt
    # Info-ZIP stores each entry's time in the local time zone, and the
    # entries in the order given: both are fixed here.
    find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    (cd "$work/stage" && find "$archive" -type f | sort | TZ=UTC zip -X -D -9 -q "$dist/$archive.zip" -@)
    expected+=("$archive.zip")

    local unpacked=$work/check/$archive text
    mkdir "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$dist/$archive.zip")
    expect_files "$archive.zip" "$unpacked" \
        "$archive/crc8-table.exe" "$archive/LICENSE.txt" "$archive/README.txt" "$archive/MANUAL.txt"
    for text in LICENSE README MANUAL; do
        if grep -qv $'\r$' "$unpacked/$archive/$text.txt"; then
            fail "$archive.zip" "$text.txt ends every line with CR LF"
        fi
    done
    # Wine sets up or updates its prefix when it first starts, and says so on
    # standard error; that happens here, before the program is judged.
    "$@" wineboot >"$logs/wineboot.log" 2>&1 || true
    expect_table "$archive.zip" "$tmp/golden-crlf" "$@" "$unpacked/$archive/crc8-table.exe"
    passed "$archive.zip" "CR LF texts, the table under Wine"
}

# debian_package PRESET ARCH BUILD EMULATOR...: makes the .deb of BUILD and
# checks it: Depends, lintian, its program, and for the host's architecture
# piuparts.
debian_package() {
    local preset=$1 arch=$2 build=$3
    shift 3
    local file=crc8-table_${version}_$arch.deb
    step "$preset-deb" in_dir "$build" cpack -G DEB
    cp "$build/$file" "$dist/"
    expected+=("$file")

    local depends
    depends=$(dpkg-deb -f "$dist/$file" Depends)
    [[ $depends == *libc6* ]] || fail "$file" "Depends computed by dpkg-shlibdeps" "Depends: $depends"
    lintian --pedantic -I -E --fail-on none "$dist/$file" >"$tmp/lintian" 2>"$logs/$preset-lintian.log" ||
        fail "$file" "lintian" "$(cat "$logs/$preset-lintian.log")"
    if [ -s "$tmp/lintian" ]; then
        fail "$file" "lintian --pedantic -I -E finds nothing" "$(cat "$tmp/lintian")"
    fi
    local unpacked=$work/check/$file
    dpkg-deb -x "$dist/$file" "$unpacked"
    expect_table "$file" "$golden" "$@" "$unpacked/usr/bin/crc8-table"
    local checks="Depends: $depends; lintian: no tags; the table"

    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        local base=${XDG_CACHE_HOME:-$HOME/.cache}/crc8-table/bookworm-minbase.tgz
        if [ ! -f "$base" ]; then
            mkdir -p "$(dirname "$base")" "$tmp/minbase"
            step debootstrap debootstrap --variant=minbase bookworm "$tmp/minbase" "$mirror"
            tar -C "$tmp/minbase" -czf "$base.new" .
            mv "$base.new" "$base"
            rm -rf "$tmp/minbase"
        fi
        # A library that the host preloads (faketime's, say) is not in the
        # chroot, and the loader's complaints would garble what piuparts reads
        # back from it.
        env -u LD_PRELOAD piuparts -b "$base" -d bookworm -m "$mirror" --no-upgrade-test \
            "$dist/$file" >"$logs/piuparts.log" 2>&1 ||
            fail "$file" "piuparts installs, removes and purges it" \
                "$(grep -E 'ERROR|FAIL' -A 10 "$logs/piuparts.log" | head -n 40)"
        checks+="; piuparts: passed"
    fi
    passed "$file" "$checks"
}

# rpm_package PRESET ARCH BUILD EMULATOR...: makes the .rpm of BUILD and
# checks it: rpmlint, Requires, what it owns, its installation and program.
rpm_package() {
    local preset=$1 arch=$2 build=$3
    shift 3
    step "$preset-rpm" in_dir "$build" cpack -G RPM
    local file
    file=$(cd "$build" && ls "crc8-table-$version-"*".$arch.rpm")
    cp "$build/$file" "$dist/"
    expected+=("$file")

    rpmlint -c "$source/release/rpmlint.toml" "$dist/$file" >"$tmp/rpmlint" 2>&1 || true
    grep -q ' 0 errors, 0 warnings' "$tmp/rpmlint" ||
        fail "$file" "rpmlint finds 0 errors and 0 warnings" "$(cat "$tmp/rpmlint")"
    local requires
    requires=$(rpm -qp --requires "$dist/$file" 2>&1)
    [[ $requires == *libc.so.6* ]] || fail "$file" "Requires computed by rpm" "$requires"
    [ "$(rpm -qp --queryformat '%{PREFIXES}' "$dist/$file" 2>/dev/null)" = "(none)" ] ||
        fail "$file" "is not relocatable"
    rpm -qp --list "$dist/$file" 2>/dev/null >"$tmp/owned"
    printf '%s\n' /usr/bin/crc8-table /usr/share/doc/crc8-table \
        /usr/share/doc/crc8-table/changelog.gz /usr/share/doc/crc8-table/copyright \
        /usr/share/man/man1/crc8-table.1.gz | diff "$tmp/owned" - >"$tmp/files" ||
        fail "$file" "owns exactly its own files" "$(cat "$tmp/files")"
    local root=$work/check/$file
    rpm --root "$root" --nodeps --ignorearch -i "$dist/$file" >"$logs/$preset-rpm-install.log" 2>&1 ||
        fail "$file" "rpm installs it into an empty root" "$(cat "$logs/$preset-rpm-install.log")"
    expect_table "$file" "$golden" "$@" "$root/usr/bin/crc8-table"
    passed "$file" "rpmlint: 0 errors, 0 warnings; installed; the table"
}

# --- Every target ----------------------------------------------------------------

expected=("$name.tar.gz")
for line in "${targets[@]}"; do
    read -r preset download deb rpm _ <<<"$line"
    echo "== $preset"
    emulator=()
    if [ -f "$source/cmake/$preset.cmake" ]; then
        read -ra emulator <<<"$(cmake -D TOOLCHAIN="$source/cmake/$preset.cmake" \
            -P "$source/release/emulator.cmake")"
    fi

    # The download: linked statically on Linux (the Windows build always is).
    static=()
    [[ $download == *-linux ]] && static=(-DCRC8_TABLE_STATIC=ON)
    build=$work/build/$preset-download
    step "$preset-download-configure" cmake -S "$source" --preset "$preset" -B "$build" \
        -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${static[@]}"
    step "$preset-download-build" cmake --build "$build"
    step "$preset-download-install" cmake --install "$build" --strip --prefix "$work/stage/$preset"
    if [[ $download == *-windows ]]; then
        windows_zip "$name-$download" "$work/stage/$preset" "${emulator[@]}"
    else
        linux_archive "$preset" "$name-$download" "$work/stage/$preset" "${emulator[@]}"
    fi

    # The packages hold the ordinary, dynamically linked program.
    [ "$deb" = - ] && [ "$rpm" = - ] && continue
    build=$work/build/$preset
    step "$preset-configure" cmake -S "$source" --preset "$preset" -B "$build" \
        -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    step "$preset-build" cmake --build "$build"
    [ "$deb" = - ] || debian_package "$preset" "$deb" "$build" "${emulator[@]}"
    [ "$rpm" = - ] || rpm_package "$preset" "$rpm" "$build" "${emulator[@]}"
done

# --- The whole folder ---------------------------------------------------------------

echo "== SHA256SUMS"
diff <(ls "$dist") <(printf '%s\n' "${expected[@]}" | sort) >"$tmp/files" ||
    fail "$dist" "holds exactly the release files" "$(cat "$tmp/files")"
(cd "$dist" && sha256sum -- * >"$tmp/SHA256SUMS" && mv "$tmp/SHA256SUMS" SHA256SUMS &&
    sha256sum --quiet -c SHA256SUMS) || fail SHA256SUMS "sha256sum -c"
passed SHA256SUMS "sha256sum -c passes on ${#expected[@]} files"
echo "release: $dist holds crc8-table $version, every file checked, in $SECONDS s"
