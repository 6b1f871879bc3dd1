#!/bin/bash
# in-worlds.sh CMD ARGS...: runs CMD against tamsel-server's back ends at scale
# (TAMSEL_TEST_BACKEND=scale): a private PostgreSQL (pg-world.sh) and a single-node Ceph S3
# gateway (s3-world.sh) around it, the gateway's keys as AWS_ACCESS_KEY_ID and
# AWS_SECRET_ACCESS_KEY. Exit 77 (skipped) when PostgreSQL or Ceph is not installed.
set -u -o pipefail
here=$(dirname "$0")
[ -x "${PGBIN:-/usr/lib/postgresql/15/bin}/initdb" ] || { echo "in-worlds: no PostgreSQL 15 (scripts/setup)"; exit 77; }
command -v radosgw >/dev/null || { echo "in-worlds: no Ceph S3 gateway (scripts/setup)"; exit 77; }
export TAMSEL_TEST_BACKEND=scale
exec "$here/pg-world.sh" -- "$here/s3-world.sh" -- bash -c '
  export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY
  exec "$@"' in-worlds "$@" 2> >(grep -v "^\[pg-world\|^\[s3-world" >&2)
