#!/bin/bash
# in-worlds.sh CMD ARGS...: runs CMD with tamsel-server's scale back ends (TAMSEL_TEST_BACKEND=scale):
# a private PostgreSQL (pg-world.sh) around it. Exit 77 (skipped) when PostgreSQL is not installed.
set -u -o pipefail
here=$(dirname "$0")
[ -x "${PGBIN:-/usr/lib/postgresql/15/bin}/initdb" ] || { echo "in-worlds: no PostgreSQL 15 (scripts/setup)"; exit 77; }
export TAMSEL_TEST_BACKEND=scale
exec "$here/pg-world.sh" -- "$@" 2> >(grep -v '^\[pg-world' >&2)
