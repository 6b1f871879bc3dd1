#!/usr/bin/python3
"""Two tamsel-server instances behind nginx (round-robin) on one PostgreSQL and one S3 bucket.

A 30 s `tamsel record` of a virtual X display uploads through the balancer; instance 1 is killed
with SIGKILL 10 s in and started again 10 s later. The recording must finish, both instances must
serve the same movie, which must play in headless Chromium (and ffprobe) with its true length, and
the bucket must hold the movie object and no unfinished multipart upload.

Run inside the test worlds (scripts/scale-check does): PG* and S3_* set, AWS_ACCESS_KEY_ID and
AWS_SECRET_ACCESS_KEY the gateway's keys. Usage: scale_check.py BUILD_DIR
Exit status: 0 passed, 1 failed, 77 skipped (nginx, Xvfb, chromium or boto3 missing).
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from final_movie_check import browser_reading, ffprobe_duration  # noqa: E402

SKIP = 77
SECONDS = 30
BUCKET = "tamsel-scale-check"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def say(text):
    print("[scale-check %6.1fs] %s" % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


class Instance:
    def __init__(self, program, name, port, origin, folder):
        self.name, self.port = name, port
        self.args = [program, "--database", "postgresql:///" + os.environ["PGDATABASE"],
                     "--storage", "s3://" + BUCKET, "--s3-endpoint", os.environ["S3_ENDPOINT"],
                     "--s3-region", os.environ["S3_REGION"], "--listen", "127.0.0.1:%d" % port,
                     "--public-url", origin, "--trusted-proxy", "127.0.0.1", "--data", folder]
        self.log = open(os.path.join(folder + ".log"), "ab")
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode()
        if "listening on" not in line:
            raise RuntimeError("%s did not start: %s" % (self.name, line))

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def rss_mib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0


def nginx_config(folder, port, upstreams):
    user = "user root;\n" if os.geteuid() == 0 else ""
    servers = "\n".join("        server 127.0.0.1:%d max_fails=1 fail_timeout=2s;" % p for p in upstreams)
    return f"""{user}daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log warn;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    upstream tamsel {{
{servers}
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 300m;
        location / {{
            proxy_pass http://tamsel;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_request_buffering off;
            proxy_buffering off;
            proxy_next_upstream error timeout;
        }}
    }}
}}
"""


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    build = os.path.abspath(sys.argv[1])
    for tool in ("nginx", "Xvfb", "chromium", "ffprobe", "ffplay"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print("scale-check: %s is not installed" % tool)
            return SKIP
    try:
        import boto3
    except ImportError:
        print("scale-check: boto3 is not installed (python3-boto3)")
        return SKIP
    s3 = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], region_name=os.environ["S3_REGION"],
                      aws_access_key_id=os.environ["S3_ACCESS_KEY"], aws_secret_access_key=os.environ["S3_SECRET_KEY"])
    s3.create_bucket(Bucket=BUCKET)
    server = os.path.join(build, "server", "tamsel-server")
    tamsel = os.path.join(build, "app", "tamsel")
    folder = tempfile.mkdtemp(prefix="tamsel-scale-check-")
    processes = []
    instances = []
    failures = []
    try:
        run(server, tamsel, folder, s3, processes, instances, failures)
    except Exception as error:  # noqa: BLE001 (a failure of the check, reported as one)
        failures.append(str(error))
    finally:
        for inst in instances:
            inst.stop()
        for p in processes:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        if failures:
            say("kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    print("scale-check: %s" % ("passed" if not failures else "FAILED"))
    return 1 if failures else 0


def run(server, tamsel, folder, s3, processes, instances, failures):
    if True:
        balancer = free_port()
        origin = "http://127.0.0.1:%d" % balancer
        ports = [free_port(), free_port()]
        db = "postgresql:///" + os.environ["PGDATABASE"]
        token = subprocess.run([server, "token", "--database", db], check=True, capture_output=True,
                               text=True).stdout.strip()
        instances.extend(Instance(server, "instance %d" % (i + 1), p, origin, os.path.join(folder, "i%d" % (i + 1)))
                     for i, p in enumerate(ports))
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(folder, sub))
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(nginx_config(folder, balancer, ports))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        processes.append(subprocess.Popen([nginx, "-p", folder, "-c", os.path.join(folder, "nginx.conf")],
                                          stderr=subprocess.DEVNULL))
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", balancer), 0.2):
                    break
            except OSError:
                time.sleep(0.05)
        say("nginx on %s, instances on %s" % (origin, ports))

        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        os.close(write)
        display = ":" + os.read(read, 32).decode().strip()
        os.close(read)
        home = os.path.join(folder, "home")
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=home + "/data",
                   XDG_CONFIG_HOME=home + "/config", XDG_CACHE_HOME=home + "/cache",
                   TAMSEL_SERVER=origin, TAMSEL_GLOBAL_ORIGIN=origin, TAMSEL_TOKEN=token,
                   TAMSEL_CAPTURE_BACKEND="x11")
        env.pop("WAYLAND_DISPLAY", None)
        # A screen in motion (a test picture under noise), so that the movie runs to many parts and
        # some of them are on their way when the instance dies.
        processes.append(subprocess.Popen(["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
                                           "-x", "1280", "-y", "720", "-f", "lavfi",
                                           "-i", "testsrc2=size=1280x720:rate=30,noise=alls=40:allf=t"],
                                          env=dict(env, SDL_AUDIODRIVER="dummy"), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(1)
        record = subprocess.Popen([tamsel, "record", "--duration", str(SECONDS), "--no-microphone",
                                   "--no-system-audio", "--json"], env=env, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(folder, "record.log"), "wb"))
        began = time.monotonic()
        say("recording %d s through the balancer" % SECONDS)
        time.sleep(max(0.0, 10 - (time.monotonic() - began)))
        instances[0].kill()
        say("instance 1 killed (SIGKILL)")
        time.sleep(max(0.0, 20 - (time.monotonic() - began)))
        instances[0].start()
        say("instance 1 started again")
        out, _ = record.communicate(timeout=SECONDS + 180)
        say("tamsel record ended with %d" % record.returncode)
        if record.returncode != 0:
            with open(os.path.join(folder, "record.log")) as log:
                raise RuntimeError("tamsel record failed: %s %s" % (out.decode()[-300:], log.read()[-500:]))
        link = re.search(r"(%s/r/[A-Za-z0-9]+)" % re.escape(origin), out.decode()).group(1)
        rid = link.rsplit("/", 1)[1]
        say("link %s" % link)

        state = ""
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            with urllib.request.urlopen(origin + "/api/recordings/" + rid) as answer:
                state = json.load(answer)["state"]
            if state == "finished":
                break
            time.sleep(0.5)
        if state != "finished":
            failures.append("the recording is %r, not finished" % state)

        movies = []
        for inst in instances:
            with urllib.request.urlopen("http://127.0.0.1:%d/r/%s/video.mp4" % (inst.port, rid)) as answer:
                movies.append(answer.read())
        if movies[0] != movies[1]:
            failures.append("the instances serve different movies")
        path = os.path.join(folder, "movie.mp4")
        with open(path, "wb") as f:
            f.write(movies[0])
        probed = ffprobe_duration(path)
        found = browser_reading(folder, link + "/video.mp4", "balancer")
        browser = float(found.get("duration", "nan"))
        parts = -(-len(movies[0]) // 5242880)
        say("movie %d bytes in about %d parts (sha256 %s…), ffprobe %.2f s, Chromium %.2f s" %
            (len(movies[0]), parts, hashlib.sha256(movies[0]).hexdigest()[:12], probed, browser))
        if not abs(probed - SECONDS) <= 1.5:
            failures.append("ffprobe reads %.2f s" % probed)
        if not abs(browser - probed) <= 1 / 30 + 0.05:
            failures.append("Chromium reads %r (%s)" % (browser, found))

        objects = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET, Prefix="recordings/%s/" % rid).get("Contents", [])]
        uploads = s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
        say("bucket: %s; unfinished uploads: %d" % (", ".join(k.rsplit("/", 1)[1] for k in objects), len(uploads)))
        if "recordings/%s/movie.mp4" % rid not in objects:
            failures.append("the bucket holds no movie object")
        if uploads:
            failures.append("the bucket holds %d unfinished uploads" % len(uploads))
        # Who took what: the instances' access logs (time, method, path, status).
        for inst, log in zip(instances, ("i1.log", "i2.log")):
            with open(os.path.join(folder, log), errors="replace") as f:
                lines = [line.split()[:4] for line in f if " /api/" in line]
            say("%s answered: %s" % (inst.name, "; ".join("%s %s %s %s" % (t[11:19], m, p.split("/")[-1], st)
                                                        for t, m, p, st in lines)))
        say("peak memory: " + ", ".join("%s %.0f MiB" % (i.name, i.rss_mib()) for i in instances))


if __name__ == "__main__":
    sys.exit(main())
