#!/usr/bin/env bash
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT
# Runs crc8-table as a process and checks its exit status, standard output and
# standard error together.
#
# Usage: program_test.sh CASE GOLDEN RUNS_ON LIBC COMMAND...
#        program_test.sh --cases    prints the names of the cases
# RUNS_ON is native, native32 (a 32-bit program on a 64-bit host), emulator,
# windows or wasi (a WebAssembly program under Node.js); LIBC is the C library
# that the program was built with: glibc (a dynamic program), musl (a static
# one), mingw-w64 or wasi-libc; COMMAND is the program,
# after the emulator's words where it needs one. Exits 0 when the case passes,
# 1 when it fails, 77 when it cannot mean the same thing for this program.
set -u

if [ "$1" = --cases ]; then
    printf '%s\n' plain arguments environment stdin_closed disk_full disk_full_line_buffered \
        stdout_closed broken_pipe_sigpipe_ignored broken_pipe_sigpipe_default single_write
    exit 0
fi

case=$1
golden=$2
runs_on=$3
libc=$4
prog=("${@:5}")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
err=$tmp/err
: >"$out"

fail() {
    echo "FAIL [$case]: $*" >&2
    exit 1
}

skip() {
    echo "SKIP [$case]: $*" >&2
    exit 77
}

case $runs_on:$libc:$case in
emulator:*:disk_full_line_buffered | windows:*:disk_full_line_buffered)
    skip "stdbuf's preload library is the host's and cannot reach an emulated program" ;;
native32:*:disk_full_line_buffered)
    skip "stdbuf's preload library is the host's 64-bit one and cannot be loaded into a 32-bit program" ;;
*:musl:disk_full_line_buffered)
    skip "a static program loads no preload library, so stdbuf cannot change its buffering" ;;
windows:*:broken_pipe_sigpipe_default)
    skip "Windows has no SIGPIPE to take its default action" ;;
windows:*:single_write)
    skip "strace would count Wine's system calls, not the program's" ;;
wasi:*:disk_full_line_buffered)
    skip "stdbuf's preload library cannot reach a WebAssembly program" ;;
wasi:*:single_write)
    skip "strace would count Node.js's system calls, not the program's" ;;
wasi:*:stdout_closed)
    skip "Node.js opens /dev/null on a closed standard output before the program starts, so it cannot see it closed" ;;
wasi:*:broken_pipe_sigpipe_default)
    skip "Node.js ignores SIGPIPE, so the program sees the broken pipe as a write error (the case with SIGPIPE ignored)" ;;
*:musl:single_write)
    skip "musl's stdio writes the first line alone, then blocks of about 1 KiB; only glibc's builds write the table at once" ;;
esac

# On Windows, standard output stays in text mode: every line feed is written
# as carriage return and line feed.
if [ "$runs_on" = windows ]; then
    sed 's/$/\r/' "$golden" >"$tmp/golden"
    golden=$tmp/golden
fi

# expect STATUS STDERR_TEXT [STDOUT_FILE]: the status and the exact standard
# error must match; when STDOUT_FILE is given, so must every byte of stdout.
expect() {
    local want_status=$1 want_err=$2 want_out=${3-}
    if [ "$runs_on" = windows ] && [ -n "$want_err" ]; then
        want_err+=$'\r' # standard error is in text mode too
    fi
    [ "$status" -eq "$want_status" ] ||
        fail "exit status $status, expected $want_status; standard error was: $(head -c 2000 "$err")"
    [ "$(cat "$err")" = "$want_err" ] || fail "standard error was: $(cat "$err")"
    if [ -n "$want_out" ]; then
        cmp "$out" "$want_out" >&2 || fail "standard output differs from $want_out"
    fi
}

# Runs the program with standard output on a pipe that has no reader left
# anywhere, whatever the scheduling: the fifo is opened for reading and
# writing (which Linux allows without waiting for a peer), then for writing
# alone, and the first descriptor, the only reader, is closed before the
# program starts. The argument says whether SIGPIPE is ignored or keeps its
# default action.
run_into_closed_pipe() {
    local sigpipe=$1
    mkfifo "$tmp/pipe"
    (
        if [ "$sigpipe" = ignored ]; then trap '' PIPE; else trap - PIPE; fi
        # shellcheck disable=SC2094 # reading and writing the fifo is the point
        exec 3<>"$tmp/pipe" 4>"$tmp/pipe" 3<&-
        exec "${prog[@]}" >&4 4>&- 2>"$err"
    )
    status=$?
}

case $case in
plain)
    "${prog[@]}" >"$out" 2>"$err"
    status=$?
    expect 0 "" "$golden"
    ;;
arguments)
    "${prog[@]}" -h --help --version - -- '' 'two words' 0xFF >"$out" 2>"$err"
    status=$?
    expect 0 "" "$golden"
    ;;
environment)
    LC_ALL=de_DE.UTF-8 LANG=tr_TR.UTF-8 LC_NUMERIC=fr_FR.UTF-8 POSIXLY_CORRECT=1 \
        "${prog[@]}" >"$out" 2>"$err"
    status=$?
    expect 0 "" "$golden"
    ;;
stdin_closed)
    "${prog[@]}" <&- >"$out" 2>"$err"
    status=$?
    expect 0 "" "$golden"
    ;;
disk_full)
    "${prog[@]}" >/dev/full 2>"$err"
    status=$?
    expect 1 "crc8-table: write error: No space left on device"
    ;;
disk_full_line_buffered)
    # As on a terminal: each row's own write fails and the final flush has
    # nothing left to write, so only the stream's error indicator knows.
    # (stdbuf preloads a library ahead of the sanitizer runtime; allow that.)
    ASAN_OPTIONS=verify_asan_link_order=0 stdbuf -oL "${prog[@]}" >/dev/full 2>"$err"
    status=$?
    expect 1 "crc8-table: write error: No space left on device"
    ;;
stdout_closed)
    "${prog[@]}" >&- 2>"$err"
    status=$?
    expect 1 "crc8-table: write error: Bad file descriptor"
    ;;
broken_pipe_sigpipe_ignored)
    run_into_closed_pipe ignored
    if [ "$runs_on" = windows ]; then
        # What Windows calls a write to a pipe without a reader is its C
        # library's own text, so only the start of the one line is fixed.
        [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
        if [ "$(wc -l <"$err")" -ne 1 ] || [[ "$(cat "$err")" != "crc8-table: write error: "?*$'\r' ]]; then
            fail "standard error was: $(cat "$err")"
        fi
    else
        expect 1 "crc8-table: write error: Broken pipe"
    fi
    ;;
broken_pipe_sigpipe_default)
    # A shell that started with SIGPIPE ignored cannot restore its default.
    sigign=$(awk '/^SigIgn:/ { print $2 }' /proc/$$/status)
    if (((16#$sigign >> 12) & 1)); then
        echo "SKIP [$case]: SIGPIPE is ignored in this environment" >&2
        exit 77
    fi
    run_into_closed_pipe default
    expect $((128 + 13)) ""
    ;;
single_write)
    # With glibc the whole table leaves the process in one write(2) when
    # stdout is a file. The program may be the child of what starts it (a
    # sandbox), so children are traced too, each line under its process ID.
    if ! strace -o "$tmp/trace" -e trace=write true 2>/dev/null; then
        echo "SKIP [$case]: strace cannot trace here" >&2
        exit 77
    fi
    # (LeakSanitizer cannot run under ptrace; the other cases cover leaks.)
    ASAN_OPTIONS=detect_leaks=0 strace -f -o "$tmp/trace" -e trace=write "${prog[@]}" >"$out" 2>"$err"
    status=$?
    expect 0 "" "$golden"
    writes=$(grep -cE '^([0-9]+ +)?write\(1,' "$tmp/trace")
    [ "$writes" -eq 1 ] || fail "$writes writes to standard output, expected 1"
    ;;
*)
    fail "no such case"
    ;;
esac
echo "PASS [$case]"
