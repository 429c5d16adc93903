#!/bin/sh
# Loads strh the way a user of a rocks tree does: in a fresh shell outside the work tree
# (so that ./strh.so cannot stand in for the rock's), with the paths of
# `luarocks --lua-version V --tree TREE path`, and checks that the module came from TREE.
# With EXPECT_VERSION=x.y.z the module's _VERSION, where it has one, must be "strh x.y.z".
# Usage: sh scripts/rock_load.sh LUA_VERSION TREE
set -eu
V=$1
TREE=$(cd "$2" && pwd)
eval "$(luarocks --lua-version "$V" --tree "$TREE" path)"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
ROCK_TREE="$TREE/" EXPECT_VERSION=${EXPECT_VERSION:-} "lua$V" -e '
  local strh = require "strh"
  local where = package.searchpath("strh", package.cpath)
  assert(where and where:find(os.getenv("ROCK_TREE"), 1, true) == 1, "strh.so not loaded from the rock tree: " .. tostring(where))
  assert(strh.getv("1=5,2=7", 2, 0, ",") == 7)
  local want = os.getenv("EXPECT_VERSION")
  assert(want == "" or strh._VERSION == nil or strh._VERSION == "strh " .. want,
    "strh._VERSION is " .. tostring(strh._VERSION) .. ", the rock is " .. want)
  print("loaded " .. where .. (strh._VERSION and " (" .. strh._VERSION .. ")" or ""))
'
