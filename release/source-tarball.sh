#!/bin/sh
# SPDX-FileCopyrightText: The crc8-table authors
# SPDX-License-Identifier: MIT

# Usage: release/source-tarball.sh COMMIT PREFIX OUT
# The source tarball: the files tracked at COMMIT, under the folder PREFIX,
# dated by the commit, as git archive writes them and gzip -9n packs them.
# git archive runs in a repository of its own that borrows the checkout's
# objects alone: nothing of the checkout's settings, attributes (its
# info/attributes among them) or replacements, and nothing of the user's or
# the system's, reaches it; only git's own defaults and the commit's
# .gitattributes apply, so no setting changes a byte.
set -eu
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_ATTR_NOSYSTEM=1 GIT_NO_REPLACE_OBJECTS=1
commit=$(git rev-parse --verify "$1^{commit}")
objects=$(git rev-parse --path-format=absolute --git-common-dir)/objects
own=$(mktemp -d)
trap 'rm -rf "$own"' EXIT
git init --quiet --bare --template= "$own"
mkdir -p "$own/objects/info"
echo "$objects" >"$own/objects/info/alternates"
GIT_DIR=$own git -c tar.umask=022 -c core.autocrlf=false -c core.attributesFile=/dev/null \
    archive --format=tar --prefix="$2/" "$commit" | gzip -9n >"$3.part"
mv "$3.part" "$3"
