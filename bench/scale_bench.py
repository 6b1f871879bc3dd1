#!/usr/bin/python3
"""The service at scale against the gateway alone: 8 clients x 20 parts of 5 MiB each (with the
recording's completion), sent

  1. through nginx to two tamsel-server instances on PostgreSQL and the S3 gateway,
  2. to one tamsel-server on SQLite and the data folder,
  3. by boto3 straight to the S3 gateway (a multipart upload each, the same parts),

printing throughput, part time p50/p95 and the peak memory of each process. Goal: (1) at least
80 % of (3)'s rate, no instance above 200 MiB.

Run inside the test worlds (scripts/scale-bench starts them, the gateway with room for the parts).
Usage: scale_bench.py BUILD_DIR [CLIENTS PARTS]
"""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))
from scale_check import BUCKET, Instance, free_port, nginx_config  # noqa: E402

PART = 5242880


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def service_client(port, token, parts, body, times, errors, ends=None):
    def call(conn, method, path, data=None, kind="application/json"):
        conn.request(method, path, body=data, headers={"Authorization": "Bearer " + token, "Content-Type": kind})
        answer = conn.getresponse()
        payload = answer.read()
        if answer.status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, path, answer.status, payload[:200]))
        return json.loads(payload) if payload else {}

    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        rid = call(conn, "POST", "/api/recordings",
                   json.dumps({"mimeType": "video/mp4", "surface": "monitor", "width": 1280, "height": 720}))["id"]
        for n in range(1, parts + 1):
            began = time.monotonic()
            call(conn, "PUT", "/api/recordings/%s/parts?part=%d&track=screen" % (rid, n), body,
                 "application/octet-stream")
            times.append(time.monotonic() - began)
        if ends is not None:
            ends.append(time.monotonic())
        call(conn, "POST", "/api/recordings/%s/complete" % rid,
             json.dumps({"duration": 1, "partCount": parts, "cameraPartCount": 0, "width": 1280, "height": 720}))
    except Exception as error:  # noqa: BLE001
        errors.append(str(error))


def boto_client(s3, index, parts, body, times, errors, ends=None):
    try:
        key = "bench/%d/upload.mp4" % index
        upload = s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        done = []
        for n in range(1, parts + 1):
            began = time.monotonic()
            etag = s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload, PartNumber=n, Body=body)["ETag"]
            times.append(time.monotonic() - began)
            done.append({"PartNumber": n, "ETag": etag})
        if ends is not None:
            ends.append(time.monotonic())
        s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload, MultipartUpload={"Parts": done})
    except Exception as error:  # noqa: BLE001
        errors.append(str(error))


def run_clients(name, clients, parts, target):
    # The rate of the parts (from the first request to the last part's answer); the completions
    # after them are timed apart (the service's includes its viewers' movie).
    times, errors, threads, ends = [], [], [], []
    began = time.monotonic()
    for i in range(clients):
        threads.append(threading.Thread(target=target, args=(i, times, errors, ends)))
        threads[-1].start()
    for t in threads:
        t.join()
    total = time.monotonic() - began
    seconds = (max(ends) if ends else time.monotonic()) - began
    mib = clients * parts * PART / 2**20
    ordered = sorted(times)
    p95 = ordered[max(0, int(len(ordered) * 0.95) - 1)] if ordered else float("nan")
    print("%-44s %7.1f MiB/s  part p50 %4.0f ms  p95 %4.0f ms  (%d parts in %.1f s, all done in %.1f s)%s" %
          (name, mib / seconds, statistics.median(ordered) * 1000 if ordered else float("nan"), p95 * 1000,
           len(times), seconds, total, "  ERRORS: %s" % errors[:3] if errors else ""), flush=True)
    return mib / seconds


def empty_bucket(s3):
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
        for o in page.get("Contents", []):
            s3.delete_object(Bucket=BUCKET, Key=o["Key"])


def main():
    build = os.path.abspath(sys.argv[1])
    os.environ["AWS_ACCESS_KEY_ID"] = os.environ["S3_ACCESS_KEY"]
    os.environ["AWS_SECRET_ACCESS_KEY"] = os.environ["S3_SECRET_KEY"]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    parts = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    import boto3
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], region_name=os.environ["S3_REGION"],
                      aws_access_key_id=os.environ["S3_ACCESS_KEY"], aws_secret_access_key=os.environ["S3_SECRET_KEY"],
                      config=Config(max_pool_connections=clients * 2))
    s3.create_bucket(Bucket=BUCKET)
    server = os.path.join(build, "server", "tamsel-server")
    body = os.urandom(PART)
    folder = tempfile.mkdtemp(prefix="tamsel-scale-bench-")
    print("%d clients x %d parts of 5 MiB, with completion; load average %.1f" %
          (clients, parts, os.getloadavg()[0]), flush=True)
    processes = []
    try:
        # Warm the gateway (its pools are made on first use).
        boto_client(s3, 999, 1, body, [], [])
        rate_boto = run_clients("boto3 straight to the gateway", clients, parts,
                                lambda i, t, e, d: boto_client(s3, i, parts, body, t, e, d))
        empty_bucket(s3)

        # Two instances behind nginx on PostgreSQL and S3.
        balancer = free_port()
        ports = [free_port(), free_port()]
        db = "postgresql:///" + os.environ["PGDATABASE"]
        token = subprocess.run([server, "token", "--database", db], check=True, capture_output=True,
                               text=True).stdout.strip()
        instances = [Instance(server, "instance %d" % (i + 1), p, "http://127.0.0.1:%d" % balancer,
                              os.path.join(folder, "i%d" % (i + 1))) for i, p in enumerate(ports)]
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(folder, sub))
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(nginx_config(folder, balancer, ports))
        nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", folder, "-c",
                                  os.path.join(folder, "nginx.conf")], stderr=subprocess.DEVNULL)
        processes.append(nginx)
        time.sleep(0.5)
        service_client(balancer, token, 1, body, [], [])  # warm
        rate_scale = run_clients("2 instances behind nginx, PostgreSQL + S3", clients, parts,
                                 lambda i, t, e, d: service_client(balancer, token, parts, body, t, e, d))
        time.sleep(3)  # the viewers' movies
        memory = ", ".join("%s %.0f MiB" % (i.name, peak_mib(i.process.pid)) for i in instances)
        for inst in instances:
            inst.stop()
        empty_bucket(s3)

        # One instance on SQLite and the data folder.
        data = os.path.join(folder, "single")
        token = subprocess.run([server, "token", "--data", data], check=True, capture_output=True,
                               text=True).stdout.strip()
        port = free_port()
        single = subprocess.Popen([server, "--data", data, "--listen", "127.0.0.1:%d" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        processes.append(single)
        single.stdout.readline()
        service_client(port, token, 1, body, [], [])  # warm
        run_clients("1 instance, SQLite + data folder", clients, parts,
                    lambda i, t, e, d: service_client(port, token, parts, body, t, e, d))
        time.sleep(3)
        print("peak memory: %s; single instance %.0f MiB" % (memory, peak_mib(single.pid)))
        print("at scale: %.0f %% of boto3's rate" % (100 * rate_scale / rate_boto))
    finally:
        for p in processes:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
