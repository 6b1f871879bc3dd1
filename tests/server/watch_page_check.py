#!/usr/bin/env python3
"""The watch page of tamsel-server in a real browser (Debian's headless Chromium).

Starts the service on a free loopback port with a throwaway data folder, uploads a finished
recording made of a real fragmented MP4 (FFmpeg's test source, split into 5 MiB parts), a poster,
a pointer track and click events, then loads /r/{id} in headless Chromium and checks what the
page's own script reports in the DOM: the movie's duration as the browser decoded it, the pointer
track read and drawn over the movie, the click list. A screenshot is kept for people to look at.

Usage: watch_page_check.py TAMSEL_SERVER SCREENSHOT.png
Exit status: 0 passed, 1 failed, 77 skipped (no chromium or ffmpeg).
"""

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

PART_BYTES = 5242880
SKIP = 77


def chromium_command(profile):
    return [
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--mute-audio", "--hide-scrollbars", "--window-size=1400,900",
        "--virtual-time-budget=10000", "--user-data-dir=" + profile,
    ]


class Service:
    def __init__(self, program, data):
        self.token = subprocess.run([program, "token", "--data", data], check=True, capture_output=True,
                                    text=True).stdout.strip()
        self.process = subprocess.Popen([program, "--data", data, "--listen", "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"listening on (\S+)", line)
        if not match:
            raise RuntimeError("tamsel-server did not start: " + line)
        self.origin = match.group(1)

    def call(self, method, path, body=None, content_type=None):
        headers = {"authorization": "Bearer " + self.token}
        if content_type:
            headers["content-type"] = content_type
        request = urllib.request.Request(self.origin + path, data=body, method=method, headers=headers)
        with urllib.request.urlopen(request, timeout=30) as answer:
            text = answer.read()
            return json.loads(text) if text else {}

    def stop(self):
        self.process.kill()
        self.process.wait()


def make_movie(folder):
    movie = os.path.join(folder, "movie.mp4")
    poster = os.path.join(folder, "poster.jpg")
    # About 9 MB of fragmented MP4 as the recorder writes it: two parts, the last one short.
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc2=size=1280x720:rate=30:duration=6", "-vf", "noise=alls=6:allf=t",
                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "22", "-pix_fmt", "yuv420p", "-g", "30",
                    "-movflags", "+frag_keyframe+empty_moov+default_base_moof", movie], check=True)
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-ss", "1", "-i", movie, "-frames:v", "1",
                    "-vf", "scale=640:-2", poster], check=True)
    duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                     "-of", "csv=p=0", movie], check=True, capture_output=True,
                                    text=True).stdout)
    return movie, poster, duration


def pointer_documents():
    # A pointer circling the middle of the picture, sampled every 0.1 s, and three clicks on its way.
    points = [[round(i * 0.1, 2), round(0.5 + 0.3 * math.cos(i * 0.1), 4), round(0.5 + 0.3 * math.sin(i * 0.1), 4)]
              for i in range(61)]
    clicks = [[points[i][0], points[i][1], points[i][2]] for i in (10, 25, 40)]
    cursor = {"v": 1, "points": points, "clicks": clicks, "vw": 1280, "vh": 720}
    events = [{"type": "click", "t": c[0], "x": c[1], "y": c[2], "viewportWidth": 1280, "viewportHeight": 720,
               "coordinateSpace": "recorded-tab", "text": name}
              for c, name in zip(clicks, ["Firefox", "Terminal", "Files"])]
    return cursor, events


def body_attributes(dom):
    match = re.search(r"<body([^>]*)>", dom)
    return dict(re.findall(r'data-([a-z-]+)="([^"]*)"', match.group(1))) if match else {}


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    program, screenshot = sys.argv[1], sys.argv[2]
    for tool in ("chromium", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP

    with tempfile.TemporaryDirectory() as folder:
        movie, poster, duration = make_movie(folder)
        service = Service(program, os.path.join(folder, "data"))
        try:
            started = service.call("POST", "/api/recordings",
                                   json.dumps({"mimeType": "video/mp4", "surface": "monitor", "width": 1280,
                                               "height": 720}).encode(), "application/json")
            rid = started["id"]
            data = open(movie, "rb").read()
            parts = [data[i:i + PART_BYTES] for i in range(0, len(data), PART_BYTES)]
            for number, part in enumerate(parts, 1):
                service.call("PUT", "/api/recordings/%s/parts?part=%d&track=screen" % (rid, number), part)
            cursor, events = pointer_documents()
            service.call("PUT", "/api/recordings/%s/sidecar?kind=cursor" % rid, json.dumps(cursor).encode(),
                         "application/json")
            service.call("PUT", "/api/recordings/%s/sidecar?kind=events" % rid, json.dumps(events).encode(),
                         "application/json")
            service.call("PUT", "/api/recordings/%s/sidecar?kind=poster" % rid, open(poster, "rb").read(),
                         "image/jpeg")

            # Before completion the page says so plainly.
            with urllib.request.urlopen(started["url"], timeout=30) as answer:
                waiting = answer.read().decode()
            if "Still uploading" not in waiting:
                print("FAIL: an unfinished recording's page does not say it is still uploading")
                return 1

            service.call("POST", "/api/recordings/%s/complete" % rid,
                         json.dumps({"duration": duration, "partCount": len(parts), "cameraPartCount": 0,
                                     "width": 1280, "height": 720}).encode(), "application/json")

            url = started["url"] + "?t=2.6"
            profile = os.path.join(folder, "profile")
            dom = subprocess.run(chromium_command(profile) + ["--dump-dom", url], capture_output=True,
                                 text=True, timeout=90).stdout
            page = body_attributes(dom)
            print("page reports:", page)
            problems = []
            if "video-error" in page:
                problems.append("the browser could not play the movie (error %s)" % page["video-error"])
            browser_duration = float(page.get("video-duration", "nan"))
            if not abs(browser_duration - duration) < 0.05:
                problems.append("the browser sees a movie of %s s, ffprobe %s s" % (browser_duration, duration))
            if page.get("cursor-points") != str(len(cursor["points"])):
                problems.append("the page read %s pointer samples of %d" % (page.get("cursor-points"),
                                                                           len(cursor["points"])))
            if int(page.get("overlay-frames", "0")) < 1:
                problems.append("the pointer was never drawn over the movie")
            if page.get("click-count") != "3":
                problems.append("the click list holds %s clicks instead of 3" % page.get("click-count"))
            for name in ("Firefox", "Terminal", "Files"):
                if ">%s<" % name not in dom:
                    problems.append("the click list lacks %s" % name)

            # For people: the movie at 2.6 s with the pointer, its trail and a click ripple over it.
            subprocess.run(chromium_command(os.path.join(folder, "profile2")) + ["--screenshot=" + screenshot, url],
                           capture_output=True, timeout=90)
            if not os.path.exists(screenshot) or os.path.getsize(screenshot) < 10000:
                problems.append("no screenshot was taken")
            else:
                print("screenshot:", screenshot)
        finally:
            service.stop()

    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
