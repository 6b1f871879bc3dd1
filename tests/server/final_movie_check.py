#!/usr/bin/env python3
"""The movie tamsel-server hands to viewers, in the players people use.

The recorder uploads a fragmented MP4 whose header holds no length and which has no index. For a
12 s and a 10-minute movie in that layout (FFmpeg's test picture and a tone, split into 5 MiB
parts), completes a recording on a real service and checks the movie the share link then serves:
its length in ffprobe, in GStreamer (gst-discoverer-1.0, what the desktop's players use) and in
headless Chromium, both from the service (Range requests, where a seek to the middle lands there)
and from a plain server without Range support, where the browser reads the file from its start;
the index comes first; and its packets are the uploaded movie's packets, byte for byte.

Usage: final_movie_check.py TAMSEL_SERVER
Exit status: 0 passed, 1 failed, 77 skipped (a player or ffmpeg missing).
"""

import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from watch_page_check import PART_BYTES, SKIP, Service, chromium_command  # noqa: E402

FRAME = 1 / 30


def make_movie(path, seconds, size):
    # The recorder's layout: an empty moov without length, a fragment every 2 s, no index at the end.
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error",
                    "-f", "lavfi", "-i", "testsrc2=size=%s:rate=30:duration=%d" % (size, seconds),
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % seconds,
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-ac", "1", "-frag_duration", "2000000",
                    "-movflags", "+empty_moov+default_base_moof+skip_trailer", path], check=True)


def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def gstreamer_duration(path):
    out = subprocess.run(["gst-discoverer-1.0", path], capture_output=True, text=True, timeout=300).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Duration:"):
            h, m, s = line.split()[1].split(":")
            return int(h) * 3600 + int(m) * 60 + float(s)
    return float("nan")


def packets(path):
    """Every packet of each track, in order: size, key flag and a hash of its bytes."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
                          "packet=stream_index,size,flags,data_hash", "-of", "json", "-show_packets", path],
                         check=True, capture_output=True, text=True).stdout
    tracks = {}
    for p in json.loads(out)["packets"]:
        tracks.setdefault(p["stream_index"], []).append((p["size"], "K" in p["flags"], p["data_hash"]))
    return tracks


PAGE = """<!doctype html><html><body><video id="v" preload="auto" muted src="%s"></video><script>
const v = document.getElementById('v'), b = document.body;
v.addEventListener('loadedmetadata', () => {
  b.dataset.duration = String(v.duration);
  v.currentTime = v.duration / 2;
});
v.addEventListener('seeked', () => { b.dataset.landed = String(v.currentTime); });
v.addEventListener('error', () => { b.dataset.error = String(v.error && v.error.code); });
</script></body></html>"""


def browser_reading(folder, url, name):
    page = os.path.join(folder, name + ".html")
    with open(page, "w") as f:
        f.write(PAGE % url)
    dom = subprocess.run(chromium_command(os.path.join(folder, "profile-" + name)) +
                         ["--autoplay-policy=no-user-gesture-required", "--allow-file-access-from-files",
                          "--dump-dom", "file://" + page], capture_output=True, text=True, timeout=180).stdout
    match = re.search(r"<body([^>]*)>", dom)
    found = dict(re.findall(r'data-([a-z-]+)="([^"]*)"', match.group(1))) if match else {}
    return found


class NoRangeHandler(http.server.SimpleHTTPRequestHandler):
    # Python's file server answers every request whole: no Range support.
    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    program = sys.argv[1]
    for tool in ("chromium", "ffmpeg", "ffprobe", "gst-discoverer-1.0"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP

    problems = []
    with tempfile.TemporaryDirectory() as folder:
        service = Service(program, os.path.join(folder, "data"))
        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(NoRangeHandler,
                                                                                    directory=folder))
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        try:
            for name, seconds, size in (("12 s", 12, "640x360"), ("10 min", 600, "160x120")):
                uploaded = os.path.join(folder, "uploaded.mp4")
                make_movie(uploaded, seconds, size)
                expected = ffprobe_duration(uploaded)
                started = service.call("POST", "/api/recordings",
                                       json.dumps({"mimeType": "video/mp4", "surface": "monitor", "width": 640,
                                                   "height": 360}).encode(), "application/json")
                rid = started["id"]
                data = open(uploaded, "rb").read()
                parts = [data[i:i + PART_BYTES] for i in range(0, len(data), PART_BYTES)]
                for number, part in enumerate(parts, 1):
                    service.call("PUT", "/api/recordings/%s/parts?part=%d&track=screen" % (rid, number), part)
                done = service.call("POST", "/api/recordings/%s/complete" % rid,
                                    json.dumps({"duration": expected, "partCount": len(parts),
                                                "cameraPartCount": 0, "width": 640, "height": 360}).encode(),
                                    "application/json")
                state = done.get("state")
                deadline = time.monotonic() + 300
                while state == "processing" and time.monotonic() < deadline:
                    time.sleep(0.5)
                    state = service.call("GET", "/api/recordings/" + rid).get("state")
                if state != "finished":
                    problems.append("%s: the recording is %s, not finished" % (name, state))
                    continue

                served = os.path.join(folder, "served.mp4")
                with urllib.request.urlopen(started["url"] + "/video.mp4", timeout=120) as answer, \
                        open(served, "wb") as out:
                    shutil.copyfileobj(answer, out)
                readings = {"ffprobe": ffprobe_duration(served), "GStreamer": gstreamer_duration(served)}
                for where, url in (("Chromium (Range)", started["url"] + "/video.mp4"),
                                   ("Chromium (no Range)", "http://127.0.0.1:%d/served.mp4" % plain.server_port)):
                    found = browser_reading(folder, url, where.split()[1].strip("()").lower())
                    if "error" in found:
                        problems.append("%s: %s could not play the movie (error %s)" % (name, where,
                                                                                         found["error"]))
                    readings[where] = float(found.get("duration", "nan"))
                    # Without Range requests a browser cannot seek: it plays from the start.
                    landed = float(found.get("landed", "nan"))
                    if "no Range" not in where and not abs(landed - readings[where] / 2) <= 1.0:
                        problems.append("%s: %s seeked to %s s instead of the middle" % (name, where, landed))
                print("%s: uploaded %.3f s; served %s" % (name, expected,
                                                          ", ".join("%s %.3f s" % kv for kv in readings.items())))
                for where, value in readings.items():
                    if not abs(value - expected) <= FRAME + 0.001:
                        problems.append("%s: %s reads %.3f s, the uploaded movie is %.3f s" % (name, where, value,
                                                                                              expected))
                if packets(served) != packets(uploaded):
                    problems.append("%s: the served movie's packets differ from the uploaded ones" % name)
                with open(served, "rb") as f:
                    head = f.read(64)
                second = int.from_bytes(head[0:4], "big")
                if head[4:8] != b"ftyp" or head[second + 4:second + 8] != b"moov":
                    problems.append("%s: the served movie does not start with its index" % name)
        finally:
            plain.shutdown()
            service.stop()

    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
