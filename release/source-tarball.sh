#!/bin/sh
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Usage: release/source-tarball.sh COMMIT PREFIX OUT
# The source tarball: the files tracked at COMMIT, under the folder PREFIX,
# dated by the commit, as git archive writes them and gzip -9n packs them.
# Only git's own defaults apply, so no setting of the user's changes a byte.
set -eu
GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c tar.umask=022 -c core.autocrlf=false \
    -c core.attributesFile=/dev/null archive --format=tar --prefix="$2/" "$1" | gzip -9n >"$3.part"
mv "$3.part" "$3"
