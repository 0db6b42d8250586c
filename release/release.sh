#!/usr/bin/env bash
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Makes a release of crc8-table from the commit checked out: the source
# tarball; for each Linux target a static program linked against musl, and
# the Windows program, each archived with the notices of the code linked into
# it; the Debian and RPM packages; the table as text; a record of what built
# them; SHA256SUMS, signed when asked. The tarball's own tests run before
# anything is made from it, and release/check.py checks the finished folder
# as anyone who downloads it can. Any failure stops the command and leaves no
# SHA256SUMS behind.
#
# Usage: release/release.sh [--snapshot] [--sign KEYID] [WORK_DIR]
#          Builds in WORK_DIR (default build-release in the checkout) and
#          writes the release into WORK_DIR/dist. The commit must carry the
#          annotated tag v<VERSION>; with --snapshot any commit will do, and
#          every file is named VERSION-snapshot-COMMIT instead of VERSION.
#          --sign KEYID signs SHA256SUMS with that gpg key.
#        release/release.sh --requirements
#          Prints the Debian packages that it needs.
#
# It runs as root: its checks enter chroots.
set -Eeuo pipefail
# shellcheck source=release/lib.sh
source "$(dirname "$0")/lib.sh"

snapshot=false key="" work_arg=""
while [ $# -gt 0 ]; do
    case $1 in
    --requirements)
        {
            printf '%s\n' "${release_packages[@]}"
            "$release_dir/check.py" --requirements
            for preset in "${presets[@]}"; do
                split_list "${target_build[$preset]}"
                split_list "${target_run[$preset]}"
            done
        } | sort -u
        exit 0
        ;;
    --snapshot) snapshot=true ;;
    --sign)
        [ $# -ge 2 ] || { echo "release: --sign needs a key" >&2; exit 2; }
        key=$2
        shift
        ;;
    -*) echo "release: no option $1" >&2; exit 2 ;;
    *) work_arg=$1 ;;
    esac
    shift
done
# A relative WORK_DIR is the caller's, not the checkout's.
work=$(realpath -m "${work_arg:-$project_dir/build-release}")
cd "$project_dir"

die() {
    printf 'release: %s\n' "$@" >&2
    exit 1
}

# --- Before anything is built ------------------------------------------------

[ -z "$(git status --porcelain)" ] ||
    die "the checkout has uncommitted changes, which the source tarball would not hold:" \
        "$(git status --short)" "commit or stash them first"
version=$project_version
rpm_release=$("$release_dir/project.py" rpm-release)
[ -n "$version" ] || die "CMakeLists.txt gives no VERSION"
commit=$(git rev-parse HEAD)
tag=v$version
if $snapshot; then
    label=$version-snapshot-$(git rev-parse --short=12 HEAD)
else
    # A release is the commit that its annotated tag names, nothing else.
    if [ "$(git cat-file -t "refs/tags/$tag" 2>/dev/null)" != tag ]; then
        if git rev-parse -q --verify "refs/tags/$tag" >/dev/null; then
            die "$tag is a lightweight tag; a release needs an annotated one: git tag -a $tag"
        fi
        die "no tag $tag: a release of version $version is the commit tagged $tag" \
            "tag this one with: git tag -a $tag -m 'crc8-table $version'" \
            "or make a snapshot of it, named as one, with --snapshot"
    fi
    [ "$(git rev-parse "$tag^{commit}")" = "$commit" ] ||
        die "$tag is commit $(git rev-parse --short "$tag^{commit}"), not the one checked out ($(git rev-parse --short HEAD))" \
            "check out $tag to release it, or make a snapshot of this one with --snapshot"
    label=$version
fi

requirements=$("$0" --requirements)
# shellcheck disable=SC2086 # one package a word
require_packages release $requirements
[ "$(id -u)" -eq 0 ] || die "run it as root: its checks enter chroots (an empty root, and piuparts')"
if [ -n "$key" ]; then
    gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 || die "gpg has no secret key $key to sign with"
fi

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
if [ -e "$work" ] && [ ! -e "$work/.crc8-table-release" ] && [ -n "$(ls -A "$work")" ]; then
    die "$work holds files that this command did not make; name a new or empty folder"
fi
rm -rf "$work"
mkdir -p "$work/logs" "$work/stage" "$work/build" "$work/tmp"
touch "$work/.crc8-table-release"
dist=$work/dist logs=$work/logs tmp=$work/tmp
mkdir "$dist"
on_error() {
    echo "release: stopped where this failed: $BASH_COMMAND" >&2
}
trap on_error ERR

# step NAME COMMAND...: runs the command in a subshell that stops at its
# first failing command, with its output in logs/NAME.log, shown if it fails.
# (Run as the condition of an if, the subshell would ignore set -e.)
step() {
    local name=$1 status
    shift
    trap - ERR
    set +e
    (
        set -e
        "$@"
    ) >"$logs/$name.log" 2>&1
    status=$?
    set -e
    trap on_error ERR
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$logs/$name.log" >&2
        die "$name failed: $*"
    fi
}

# in_dir DIR COMMAND...: runs the command in DIR (within a step's subshell).
in_dir() {
    cd "$1" && shift && "$@"
}

# --- The source tarball, and its tests ------------------------------------------------

name=crc8-table-$version
echo "== crc8-table $label, commit $commit"
step configure-checkout cmake -S "$project_dir" -B "$work/build/checkout" -DBUILD_TESTING=OFF
step dist cmake --build "$work/build/checkout" --target dist
cp "$work/build/checkout/$name.tar.gz" "$dist/crc8-table-$label.tar.gz"
tar -xzf "$dist/crc8-table-$label.tar.gz" -C "$work"
source=$work/$name

# Every file of the tarball is the commit's, byte for byte and mode for mode,
# and it holds nothing else. git archive writes the commit's time into the
# files that .gitattributes marks export-subst, in place of $Format:%ct$.
compare_with_commit() {
    local meta path mode object executable
    while IFS=$'\t' read -r meta path; do
        read -r mode _ object <<<"$meta"
        if [ "$mode" = 120000 ]; then
            [ "$(readlink "$source/$path")" = "$(git cat-file blob "$object")" ] ||
                echo "$path: not the commit's link"
            continue
        fi
        if [ "$(git check-attr export-subst -- "$path")" = "$path: export-subst: set" ]; then
            git cat-file blob "$object" | sed "s/\\\$Format:%ct\\\$/$SOURCE_DATE_EPOCH/g"
        else
            git cat-file blob "$object"
        fi | cmp -s - "$source/$path" || echo "$path: not the commit's bytes"
        executable=false
        [ -x "$source/$path" ] && executable=true
        if { [ "$mode" = 100755 ] && ! $executable; } || { [ "$mode" = 100644 ] && $executable; }; then
            echo "$path: not the commit's mode"
        fi
    done < <(git ls-tree -r --full-tree HEAD)
    comm -13 <(git ls-tree -r --name-only --full-tree HEAD | sort) \
        <(cd "$source" && find . ! -type d | sed 's|^\./||' | sort) | sed 's/^/not in the commit: /'
}
compare_with_commit >"$tmp/differences"
[ ! -s "$tmp/differences" ] ||
    die "crc8-table-$label.tar.gz is not commit $commit:" "$(cat "$tmp/differences")"
echo "  crc8-table-$label.tar.gz: every file is the commit's, byte for byte"

# As a distribution's package build does, the tarball is built with its
# tests, which hold the table to an independent long division, and they must
# pass before anything is made from it.
step tests-configure cmake -S "$source" -B "$work/build/tests" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
step tests-build cmake --build "$work/build/tests"
# A library that the builder preloads (faketime's, say) is no part of the
# program, and would take the descriptors that the process cases close.
step tests env -u LD_PRELOAD ctest --test-dir "$work/build/tests" --output-on-failure --no-tests=error
echo "  the tarball's tests: $(grep -o '[0-9]*% tests passed.*' "$logs/tests.log")"

# --- musl, from Debian ----------------------------------------------------------------

# The downloads link against Debian's musl-dev. Its source package, at the same
# version, gives the notices that go with them and, for a processor that
# Debian has no musl-dev for, the library itself. It comes from the
# machine's own apt sources, checked by apt against their signed indexes.
musl_package=$(dpkg-query -W -f='${source:Package}=${source:Version}' "musl-dev:$(dpkg --print-architecture)")
musl_apt=$work/musl/apt
fetch_musl_source() {
    mkdir -p "$musl_apt/lists/partial" "$musl_apt/cache/archives/partial" "$musl_apt/sources" \
        "$work/musl/source"
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] && sed 's/^Types:.*/Types: deb-src/' "$file" >"$musl_apt/sources/$(basename "$file")"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$file" ] && sed -n 's/^deb /deb-src /p' "$file" >"$musl_apt/sources/$(basename "$file")"
    done
    chown -R _apt "$musl_apt" "$work/musl/source" 2>/dev/null || true
    # The version fetched is the one installed, checked against the signed
    # indexes, so an index past its Valid-Until date (a clock set ahead, a
    # mirror that lags) cannot bring another: such an index is still used.
    local options=(-o "Dir::State=$musl_apt" -o Dir::State::status=/var/lib/dpkg/status
        -o "Dir::Cache=$musl_apt/cache" -o Dir::Etc::SourceList=/dev/null
        -o "Dir::Etc::SourceParts=$musl_apt/sources" -o Acquire::Check-Valid-Until=false)
    apt-get "${options[@]}" -q update
    cd "$work/musl/source"
    apt-get "${options[@]}" -q source --download-only "$musl_package"
    dpkg-source -x ./*.dsc tree
}
step musl-source fetch_musl_source
musl_source=$work/musl/source/tree
echo "  musl: Debian's source package $musl_package"

# build_musl PRESET: builds musl for PRESET's processor from that source into
# musl/PRESET/usr, laid out as musl installs itself (include, lib), with
# musl's own compiler flags and no shared library.
build_musl() {
    local compiler
    compiler=$(cmake -D TOOLCHAIN="$source/toolchains/$1.cmake" -P "$source/release/compiler.cmake")
    cp -a "$musl_source" "$work/musl/build-$1"
    cd "$work/musl/build-$1"
    ./configure --target="${compiler%-gcc}" CC="$compiler" AR="${compiler%gcc}ar" \
        RANLIB="${compiler%gcc}ranlib" --prefix=/usr --disable-shared
    make install-headers install-libs DESTDIR="$work/musl/$1"
}

# --- The downloads ------------------------------------------------------------------

# notices_for MAP: prints the notices that the inputs of the link map ask
# for, each once, in release/notices' order; stops at an input that no line
# of release/notices names.
notices_for() {
    local rules inputs input glob notices line found unknown=()
    [ -s "$1" ] || { echo "there is no link map $1"; return 1; }
    mapfile -t rules < <(grep -v -e '^#' -e '^[[:space:]]*$' "$release_dir/notices")
    mapfile -t inputs < <(awk '
        /^Archive member included/ { members = 1; next }
        /^(Allocating common symbols|Discarded input sections|Memory Configuration|Linker script and memory map|Merging program properties)/ { members = 0 }
        members && /^[^ \t]/ { print $1 }
        /^LOAD / && $2 !~ /\.a$/ && $0 !~ /^LOAD (linker stubs|dll stuff)/ { print $2 }' "$1")
    : >"$tmp/wanted"
    for input in "${inputs[@]}"; do
        found=false
        for line in "${rules[@]}"; do
            read -r glob notices _ <<<"$line"
            # shellcheck disable=SC2053 # the glob is a pattern
            if [[ $input == $glob ]]; then
                found=true
                [ "$notices" = - ] || tr ',' '\n' <<<"$notices" >>"$tmp/wanted"
                break
            fi
        done
        $found || unknown+=("$input")
    done
    if [ ${#unknown[@]} -gt 0 ]; then
        for input in "${unknown[@]}"; do
            if [[ $input =~ ^(.*)\((.*)\)$ ]]; then
                echo "the link took object ${BASH_REMATCH[2]} from library ${BASH_REMATCH[1]}"
            else
                echo "the link took object $input"
            fi
        done
        return 1
    fi
    # Each notice once, in release/notices' order.
    for line in "${rules[@]}"; do
        read -r _ notices _ <<<"$line"
        [ "$notices" = - ] || tr ',' '\n' <<<"$notices"
    done | awk 'NR == FNR { wanted[$0] = 1; next } wanted[$0] && !seen[$0]++' "$tmp/wanted" -
}

# notice_text SOURCE MUSL: prints one notice, with a heading that says where
# it comes from; MUSL is what the download's musl was built from.
notice_text() {
    local source=$1 kind=${1%%:*} what=${1#*:} copyright=/usr/share/doc/mingw-w64-common/copyright
    case $kind in
    musl)
        printf '== musl: %s, of %s\n\n' "$what" "$2"
        cat "$musl_source/$what"
        ;;
    musl-head)
        printf '== musl: the notice at the head of %s, of %s\n\n' "$what" "$2"
        awk '{ print } /\*\// { exit }' "$musl_source/$what"
        ;;
    mingw-w64)
        printf '== MinGW-w64 runtime: licence %s, from the copyright file of Debian'"'"'s mingw-w64-common %s\n\n' \
            "$what" "$(dpkg-query -W -f='${Version}' mingw-w64-common)"
        awk -v name="$what" 'BEGIN { RS = ""; FS = "\n" }
            { for (i = 1; i <= NF; i++) if ($i == "License: " name) { print; exit } }' "$copyright" |
            sed 's/^ \.$//; s/^ //'
        ;;
    *)
        die "release/notices names a notice of unknown kind: $source"
        ;;
    esac
    echo
}

# third_party_notices MAP MUSL: the THIRD-PARTY-NOTICES of a download whose
# link map is MAP.
third_party_notices() {
    local notices notice
    notices=$(notices_for "$1") || { echo "$notices" >&2; return 1; }
    cat <<'EOF'
crc8-table is under the MIT licence (LICENSE). Its program in this folder
also holds code of the libraries below, linked into it; their copyright
notices and licences follow, as each asks. They were found from the
program's link, input by input.

EOF
    for notice in $notices; do
        notice_text "$notice" "$2"
    done
}

# Texts as Windows writes them, line by line with CR LF.
crlf() {
    sed 's/$/\r/' "$1" >"$2"
}

# make_archive PRESET INSTALLED NOTICES: packs the program installed under
# INSTALLED with its manual page, licence, README, release notes and
# THIRD-PARTY-NOTICES into one folder: a .tar.gz for Linux, and for Windows a
# zip whose texts have CR LF line ends and whose manual page is plain text.
make_archive() {
    local preset=$1 installed=$2 notices=$3 download=${target_download[$1]}
    local folder=$work/stage/$name-$download archive=crc8-table-$label-$download
    mkdir "$folder"
    if [[ $download == *-windows ]]; then
        cp "$installed/bin/crc8-table.exe" "$folder/"
        crlf "$source/LICENSE" "$folder/LICENSE.txt"
        crlf "$source/README.md" "$folder/README.txt"
        crlf "$notices" "$folder/THIRD-PARTY-NOTICES.txt"
        gzip -dc "$installed/share/man/man1/crc8-table.1.gz" | groff -man -Tascii -P-cbu >"$tmp/manual"
        crlf "$tmp/manual" "$folder/MANUAL.txt"
        chmod 0755 "$folder" "$folder/crc8-table.exe"
        chmod 0644 "$folder"/*.txt
        # Info-ZIP stores each entry's time in the local time zone, and the
        # entries in the order given: both are fixed here.
        find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
        (cd "$work/stage" && find "$name-$download" -type f | sort |
            TZ=UTC zip -X -D -9 -q "$dist/$archive.zip" -@)
    else
        cp "$installed/bin/crc8-table" "$folder/"
        gzip -dc "$installed/share/man/man1/crc8-table.1.gz" >"$folder/crc8-table.1"
        cp "$source/LICENSE" "$source/README.md" "$source/NEWS.md" "$folder/"
        cp "$notices" "$folder/THIRD-PARTY-NOTICES"
        chmod 0755 "$folder" "$folder/crc8-table"
        chmod 0644 "$folder/crc8-table.1" "$folder/LICENSE" "$folder/README.md" "$folder/NEWS.md" \
            "$folder/THIRD-PARTY-NOTICES"
        (cd "$work/stage" && tar --create --format=gnu --sort=name --owner=0 --group=0 \
            --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" "$name-$download") |
            gzip -9n >"$dist/$archive.tar.gz"
    fi
}

for preset in "${presets[@]}"; do
    echo "== $preset"
    toolchain=()
    [ "$preset" = default ] || toolchain=(--preset "$preset")
    libc=()
    musl_origin=""
    case ${target_libc[$preset]} in
    musl)
        libc=(-DCRC8_TABLE_MUSL=/usr)
        musl_origin="Debian's musl-dev ${musl_package#*=}"
        ;;
    musl-source)
        step "$preset-musl" build_musl "$preset"
        libc=("-DCRC8_TABLE_MUSL=$work/musl/$preset/usr")
        musl_origin="Debian's source package ${musl_package/=/ }, built for $preset"
        ;;
    esac
    build=$work/build/$preset-download
    step "$preset-download-configure" cmake -S "$source" "${toolchain[@]}" -B "$build" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${libc[@]}"
    step "$preset-download-build" cmake --build "$build"
    step "$preset-download-install" cmake --install "$build" --strip --prefix "$work/stage/$preset"
    third_party_notices "$build/src/crc8-table.map" "$musl_origin" >"$tmp/notices" 2>"$tmp/unknown" ||
        die "${target_download[$preset]}: linked code whose notice release/notices does not know:" \
            "$(cat "$tmp/unknown")"
    make_archive "$preset" "$work/stage/$preset" "$tmp/notices"
    echo "  ${target_download[$preset]}: ${target_libc[$preset]}, notices: $(notices_for "$build/src/crc8-table.map" | xargs)"

    # The packages hold the ordinary program, dynamically linked against glibc.
    [ "${target_deb[$preset]}" = - ] && [ "${target_rpm[$preset]}" = - ] && continue
    build=$work/build/$preset
    step "$preset-configure" cmake -S "$source" "${toolchain[@]}" -B "$build" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    step "$preset-build" cmake --build "$build"
    if [ "${target_deb[$preset]}" != - ]; then
        step "$preset-deb" in_dir "$build" cpack -G DEB
        cp "$build/crc8-table_${version}_${target_deb[$preset]}.deb" \
            "$dist/crc8-table_${label}_${target_deb[$preset]}.deb"
    fi
    if [ "${target_rpm[$preset]}" != - ]; then
        step "$preset-rpm" in_dir "$build" cpack -G RPM
        cp "$build/crc8-table-$version-$rpm_release.${target_rpm[$preset]}.rpm" \
            "$dist/crc8-table-$label-$rpm_release.${target_rpm[$preset]}.rpm"
    fi
    echo "  packages made"
done

# The table as text, as the host's download prints it.
"$work/stage/default/bin/crc8-table" >"$dist/crc8-table-$label-table.txt"

# Root may write where the mode bits say no: the builds are proved to have
# changed nothing in the unpacked sources by comparing them with the tarball.
{
    tar --compare -zf "$dist/crc8-table-$label.tar.gz" -C "$work" 2>&1
    diff <(tar -tzf "$dist/crc8-table-$label.tar.gz" | sed 's|/$||' | sort) \
        <(cd "$work" && find "$name" | sort) | sed -n 's/^> /added: /p'
} >"$tmp/written" || true
[ ! -s "$tmp/written" ] || die "the builds wrote into the unpacked sources:" "$(cat "$tmp/written")"
echo "== the unpacked sources are as the tarball holds them"

# --- The record, the sums, the signature, the check ---------------------------------

# installed_closure PACKAGE...: every installed package that the packages
# need, themselves included, through Depends and Pre-Depends, as
# "name:architecture (= version)": what Debian's .buildinfo calls
# Installed-Build-Depends. A dependency is met by the installed package or
# provider of the depending package's architecture, else of "all", else of
# the machine's, else of any.
installed_closure() {
    dpkg-query -W -f='${Package}\t${Architecture}\t${Version}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
        awk -F'\t' -v roots="$*" -v native="$(dpkg --print-architecture)" '
        function names(list, out,    n, i, alternatives, k, parts) {
            # out[i] holds the alternatives of the i-th dependency, "|"-joined
            n = split(list, parts, ",")
            for (i = 1; i <= n; i++) {
                gsub(/\([^)]*\)|\[[^]]*\]|<[^>]*>|[ \t]/, "", parts[i])
                out[i] = parts[i]
            }
            return n
        }
        function meet(name, arch,    want, a, candidates, order, i, c) {
            sub(/:(any|native)$/, "", name)
            if (name ~ /:/) { split(name, a, ":"); name = a[1]; want = a[2] }
            candidates = by_name[name] provided[name]
            split("", order)
            order[1] = want != "" ? want : arch; order[2] = "all"; order[3] = native
            for (i = 1; i <= 3; i++)
                for (c in installed)
                    if (index(candidates, " " c " ") && installed_arch[c] == order[i]) return c
            for (c in installed)
                if (index(candidates, " " c " ")) return c
            return ""
        }
        {
            id = $1 ":" $2
            installed[id] = $3; installed_arch[id] = $2; depends[id] = $5
            by_name[$1] = by_name[$1] " " id " "
            n = names($4, p)
            for (i = 1; i <= n; i++) if (p[i] != "") provided[p[i]] = provided[p[i]] " " id " "
        }
        END {
            n = split(roots, r, " ")
            for (i = 1; i <= n; i++) {
                c = meet(r[i], native)
                if (c == "") { print "not installed: " r[i] > "/dev/stderr"; exit 1 }
                queue[++tail] = c; seen[c] = 1
            }
            for (head = 1; head <= tail; head++) {
                id = queue[head]
                m = names(depends[id], d)
                for (j = 1; j <= m; j++) {
                    k = split(d[j], alternative, "|")
                    for (a = 1; a <= k; a++) {
                        if (alternative[a] == "") continue
                        c = meet(alternative[a], installed_arch[id])
                        if (c != "") { if (!seen[c]++) queue[++tail] = c; break }
                    }
                }
            }
            for (c in seen) print c " (= " installed[c] ")"
        }' | LC_ALL=C sort
}

record=$dist/crc8-table-$label.buildinfo
{
    echo "Format: crc8-table-buildinfo 1"
    echo "Source: crc8-table"
    echo "Version: $version"
    if $snapshot; then
        echo "Snapshot: $label"
    else
        echo "Tag: $tag"
    fi
    echo "Commit: $commit"
    echo "Commit-Time: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
    echo "Build-Architecture: $(dpkg --print-architecture)"
    echo "Build-Environment: umask 022, LC_ALL=C, TZ=UTC, SOURCE_DATE_EPOCH=Commit-Time, no compiler flags"
    echo "Musl-Source: $musl_package, $(cd "$work/musl/source" && sha256sum ./*.dsc | sed 's|  \./| |')"
    echo "Installed-Build-Depends:"
    # shellcheck disable=SC2046 # one package a word
    installed_closure $({
        printf '%s\n' "${release_packages[@]}"
        for preset in "${presets[@]}"; do
            split_list "${target_build[$preset]}"
        done
    } | sort -u) | sed 's/^/ /; $!s/$/,/'
} >"$record" 2>"$tmp/record" || die "the record of the build: $(cat "$tmp/record")"
echo "== $(basename "$record"): commit, time, $(grep -c '^ ' "$record") packages"

mapfile -t files < <("$release_dir/project.py" files "$label")
[ ${#files[@]} -gt 0 ] || die "release/project.py names no files of a release"
(cd "$dist" && sha256sum -- "${files[@]}" >"$tmp/SHA256SUMS")
mv "$tmp/SHA256SUMS" "$dist/SHA256SUMS"
check_options=(--unsigned)
if [ -n "$key" ]; then
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$dist/SHA256SUMS.asc" \
        "$dist/SHA256SUMS"
    gpg --batch --export "$key" >"$work/signing-key.gpg"
    check_options=(--install --keyring "$work/signing-key.gpg")
fi

echo "== release/check.py ${check_options[*]} $dist"
if ! "$release_dir/check.py" "${check_options[@]}" "$dist"; then
    rm -f "$dist/SHA256SUMS" "$dist/SHA256SUMS.asc"
    die "the release folder failed its checks; SHA256SUMS is removed"
fi
echo "release: $dist holds crc8-table $label, every file checked, in $SECONDS s"
