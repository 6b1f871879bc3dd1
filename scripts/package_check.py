#!/usr/bin/env python3
"""scripts/package --check: the Debian packages built from a clean checkout and proved.

1. A clean checkout (git clone of HEAD) builds the packages with scripts/package; lintian
   reports no error (every tag it prints is shown).
2. A fresh Debian 12 (debootstrap from the mirror this machine uses, entered with chroot, so that
   nothing of this machine's build helps) installs them with `apt-get install ./...deb`, which
   must pull in everything they need (recommendations left out).
3. There the packaged tamsel-server runs with its unit's own ExecStart and environment file, as
   an unprivileged user that owns the state folder made as systemd makes it (no systemd runs
   here); `tamsel-server account add` and `token` work on that folder; `/usr/bin/tamsel record
   --duration 3` records a virtual display (Xvfb) and uploads; the desktop entry opens tamsel://
   links (xdg-mime).
4. nginx from the packaged example site, with a certificate of a private authority, stands in
   front of the service on loopback: `tamsel record` to https://localhost:PORT uploads with
   TAMSEL_CA_FILE, and the watch page plays through nginx in headless Chromium, which trusts the
   authority through an NSS database in a throwaway home.
5. systemd-analyze in the installed system: `verify` of the unit says nothing, `security
   --offline=true` rates it 2.0 or lower. Then the system is booted with systemd-nspawn and its
   own systemd runs the unit: the sandboxed process, the documented `systemd-run` commands on its
   state folder, a recording through nginx to it, the running unit's rating.
6. `apt-get remove` keeps the service's data; `apt-get purge` removes it and every file of ours.

Needs root (debootstrap, chroot, mounts) and the network to the Debian mirror. Figures go to
stdout; the work folder is removed at the end unless TAMSEL_CHECK_KEEP=1.

Usage: package_check.py SOURCE_TREE
"""

import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVICE_UID = 61800  # in systemd's range for dynamic users
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PULSE_SERVER = "unix:/tmp/check/pulse.socket"


class CheckFailed(Exception):
    pass


def say(text):
    print("check: " + text, flush=True)


def figure(name, value):
    print("figure: %s: %s" % (name, value), flush=True)


def run(command, **options):
    options.setdefault("check", True)
    return subprocess.run(command, **options)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise CheckFailed("the process for port %d ended with status %d" % (port, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise CheckFailed("nothing listens on port %d after %d s" % (port, seconds))


def apt_archives():
    """The Debian archives this machine's apt uses (deb822 or one-line sources), as a map from
    "debian" and "debian-security" to their URIs."""
    found = {}
    for folder, names in (("/etc/apt/sources.list.d", None), ("/etc/apt", ["sources.list"])):
        if not os.path.isdir(folder):
            continue
        for name in sorted(names or os.listdir(folder)):
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or not (name.endswith(".sources") or name.endswith(".list")):
                continue
            for line in open(path, encoding="utf-8"):
                match = re.match(r"\s*(?:URIs:|deb)\s+(?:\[[^]]*\]\s+)?(\S+/(debian(?:-security)?))/?\s*", line)
                if match:
                    found.setdefault(match.group(2), match.group(1))
    if "debian" not in found:
        raise CheckFailed("this machine's apt sources name no Debian archive to bootstrap from")
    return found


class Chroot:
    """A fresh Debian 12 with /proc and /dev, every command run in it through chroot(8)."""

    def __init__(self, root):
        self.root = root
        self.mounts = []

    def create(self, archives):
        mirror = archives["debian"]
        say("debootstrap bookworm from %s" % mirror)
        started = time.monotonic()
        run(["debootstrap", "--variant=minbase", "bookworm", self.root, mirror], stdout=subprocess.DEVNULL)
        figure("debootstrap seconds", round(time.monotonic() - started))
        self.mount_all()
        # The suites of this machine (point and security updates) beside the release itself.
        with open(self.path("/etc/apt/sources.list"), "w") as sources:
            sources.write("deb %s bookworm main\ndeb %s bookworm-updates main\n" % (mirror, mirror))
            if "debian-security" in archives:
                sources.write("deb %s bookworm-security main\n" % archives["debian-security"])
        # What the installer writes and debootstrap does not.
        with open(self.path("/etc/hosts"), "w") as hosts:
            hosts.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
        # Packages do not start their daemons here (nginx would take port 80).
        with open(self.path("/usr/sbin/policy-rc.d"), "w") as policy:
            policy.write("#!/bin/sh\nexit 101\n")
        os.chmod(self.path("/usr/sbin/policy-rc.d"), 0o755)

    def mount_all(self):
        self.mount(["-t", "proc", "proc"], "proc")
        for folder in ("dev", "dev/pts", "dev/shm"):
            self.mount(["--bind", "/" + folder], folder)

    def mount(self, arguments, target):
        os.makedirs(self.path("/" + target), exist_ok=True)
        run(["mount"] + arguments + [self.path("/" + target)])
        self.mounts.append(self.path("/" + target))

    def close(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target])
        self.mounts = []

    def still_mounted(self):
        # Anything of the host still mounted below the root: never remove the tree then.
        work = os.path.dirname(self.root)
        with open("/proc/self/mounts") as mounts:
            return [line.split()[1] for line in mounts if line.split()[1].startswith(work + "/")]

    def path(self, inside):
        return self.root + inside

    def environment(self, **extra):
        env = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        env.update(extra)
        return env

    def command(self, argv, user=None):
        return ["chroot"] + (["--userspec=%d:%d" % (user, user)] if user else []) + [self.root] + argv

    def run(self, argv, user=None, env=None, **options):
        options.setdefault("check", True)
        return subprocess.run(self.command(argv, user), env=env or self.environment(), **options)

    def start(self, argv, user=None, env=None, **options):
        return subprocess.Popen(self.command(argv, user), env=env or self.environment(), **options)

    def apt(self, *arguments):
        return self.run(["sh", "-c", "cd /tmp/debs && apt-get -q -y -o Dpkg::Use-Pty=0 " +
                         " ".join(shlex.quote(a) for a in arguments)], capture_output=True, text=True)


def unit_command(chroot):
    """The unit's ExecStart as systemd would run it: its environment file read, the variables
    expanded (${NAME} as one word, $NAME split at white space), STATE_DIRECTORY set."""
    unit = open(chroot.path("/lib/systemd/system/tamsel-server.service"), encoding="utf-8").read()
    exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    env_file = re.search(r"^EnvironmentFile=-?(.*)$", unit, re.M).group(1)
    env = {"STATE_DIRECTORY": "/var/lib/tamsel-server"}
    for line in open(chroot.path(env_file), encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            name, value = line.split("=", 1)
            env[name] = " ".join(shlex.split(value))
    argv = []
    for word in shlex.split(exec_start):
        whole = re.fullmatch(r"\$\{(\w+)\}", word)
        split = re.fullmatch(r"\$(\w+)", word)
        if whole:
            argv.append(env.get(whole.group(1), ""))
        elif split:
            argv.extend(env.get(split.group(1), "").split())
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


def set_default(chroot, name, value):
    # Edits /etc/default/tamsel-server as an administrator would.
    path = chroot.path("/etc/default/tamsel-server")
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"^%s=.*$" % name, "%s=%s" % (name, shlex.quote(value)), text, flags=re.M)
    open(path, "w", encoding="utf-8").write(text)


class PackagedService:
    """tamsel-server started with the unit's command line as the service's user."""

    def __init__(self, chroot):
        self.chroot = chroot
        argv = unit_command(chroot)
        say("tamsel-server as the unit starts it: " + " ".join(argv))
        self.log = open(chroot.path("/tmp/check/tamsel-server.log"), "ab")
        self.process = chroot.start(argv, user=SERVICE_UID, env=chroot.environment(HOME="/"),
                                    stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"listening on (\S+)", line)
        if not match:
            self.stop()
            raise CheckFailed("the packaged tamsel-server did not start: %r (see its log)" % line)
        self.origin = match.group(1)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def record(chroot, display, server, token, seconds, ca_file=None, runner=None):
    # A service of one's own stands in for the global region, as its users set it up.
    env = chroot.environment(DISPLAY=display, TAMSEL_GLOBAL_ORIGIN=server, TAMSEL_SERVER=server, TAMSEL_TOKEN=token,
                             XDG_RUNTIME_DIR="/tmp/check/run", PULSE_SERVER=PULSE_SERVER)
    if ca_file:
        env["TAMSEL_CA_FILE"] = ca_file
    started = time.monotonic()
    done = (runner or chroot.run)(["/usr/bin/tamsel", "record", "--duration", str(seconds), "--json"], env=env,
                                  capture_output=True, text=True, check=False, timeout=180)
    took = time.monotonic() - started
    try:
        answer = json.loads(done.stdout)
    except ValueError:
        answer = {}
    return done.returncode, answer, took, done.stderr


def movie_duration(url):
    probe = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", url],
                capture_output=True, text=True)
    return float(probe.stdout.strip())


def make_authority(folder):
    """A private certificate authority and a certificate for localhost signed by it."""
    def openssl(*arguments):
        run(["openssl"] + list(arguments), capture_output=True)
    ca_key, ca, key, request, cert = (os.path.join(folder, n) for n in
                                      ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tamsel check authority",
            "-keyout", ca_key, "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", request)
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", extensions, "-out", cert)
    return ca, cert, key


def nginx_site(example, tls_port, http_port, service_port, cert, key):
    """The packaged example site, with only what an administrator fills in changed."""
    site = open(example, encoding="utf-8").read()
    site = "\n".join(line for line in site.splitlines() if "[::]" not in line)  # no IPv6 needed here
    replacements = [
        ("listen 80;", "listen 127.0.0.1:%d;" % http_port),
        ("listen 443 ssl http2;", "listen 127.0.0.1:%d ssl http2;" % tls_port),
        ("server_name tamsel.example.org;", "server_name localhost;"),
        ("/etc/letsencrypt/live/tamsel.example.org/fullchain.pem", cert),
        ("/etc/letsencrypt/live/tamsel.example.org/privkey.pem", key),
        ("proxy_pass http://127.0.0.1:8787;", "proxy_pass http://127.0.0.1:%d;" % service_port),
    ]
    for old, new in replacements:
        if old not in site:
            raise CheckFailed("the nginx example no longer has %r" % old)
        site = site.replace(old, new)
    return site


def chromium_watch(source, url, home, ca, screenshot):
    """The watch page in headless Chromium, trusting the authority through an NSS database."""
    sys.path.insert(0, os.path.join(source, "tests", "server"))
    import watch_page_check  # the watch page test's Chromium command line and reading of the page

    nss = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nss)
    run(["certutil", "-d", "sql:" + nss, "-N", "--empty-password"])
    run(["certutil", "-d", "sql:" + nss, "-A", "-n", "Tamsel check authority", "-t", "C,,", "-i", ca])
    env = dict(os.environ, HOME=home)
    dom = run(watch_page_check.chromium_command(os.path.join(home, "profile")) + ["--dump-dom", url],
              capture_output=True, text=True, timeout=120, env=env).stdout
    run(watch_page_check.chromium_command(os.path.join(home, "profile2")) + ["--screenshot=" + screenshot, url],
        capture_output=True, timeout=120, env=env, check=False)
    return watch_page_check.body_attributes(dom), dom


class BootedSystem:
    """The installed system booted with systemd-nspawn (its own systemd as PID 1, this machine's
    network), so that systemd itself runs the unit: the dynamic user, the state folder, the
    sandbox."""

    def __init__(self, chroot, log):
        self.root = os.path.realpath(chroot.root)
        self.log = open(log, "wb")
        # The check's folder (the authority, the sound server's socket) is shared: nspawn gives
        # /tmp a tmpfs of its own, over the folder's own place, so it is bound from another.
        self.share = os.path.join(os.path.dirname(chroot.root), "check-share")
        os.makedirs(self.share, exist_ok=True)
        run(["mount", "--bind", chroot.path("/tmp/check"), self.share])
        self.process = subprocess.Popen(["systemd-nspawn", "-q", "-D", chroot.root, "--boot", "--register=no",
                                         "--keep-unit", "--console=pipe", "--bind=%s:/tmp/check" % self.share],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.init = None
        self.log_path = log

    def wait_for_init(self):
        log = self.log_path
        deadline = time.monotonic() + 60
        while self.init is None and time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise CheckFailed("systemd-nspawn ended with %d (see %s)" % (self.process.returncode, log))
            # The container's init is nspawn's child.
            for entry in os.listdir("/proc"):
                try:
                    status = open("/proc/%s/status" % entry).read() if entry.isdigit() else ""
                    if (re.search(r"^Name:\s*systemd$", status, re.M) and
                            re.search(r"^PPid:\s*%d$" % self.process.pid, status, re.M)):
                        self.init = entry
                except OSError:
                    pass
            time.sleep(0.5)
        if self.init is None:
            raise CheckFailed("the booted system's systemd did not appear")

    def run(self, argv, **options):
        options.setdefault("check", True)
        options.setdefault("capture_output", True)
        options.setdefault("text", True)
        return subprocess.run(["nsenter", "-t", self.init, "-a"] + argv, **options)

    def wait_active(self, unit, seconds=60):
        deadline = time.monotonic() + seconds
        state = ""
        while time.monotonic() < deadline:
            state = self.run(["systemctl", "is-active", unit], check=False).stdout.strip()
            if state in ("active", "failed"):
                break
            time.sleep(0.5)
        return state

    def stop(self):
        if self.init:
            self.run(["systemctl", "poweroff"], check=False)
        else:
            self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        subprocess.run(["umount", self.share])


def check_under_systemd(chroot, work, display, public, ca, service_port):
    """The unit as systemd runs it, the documented commands on its state folder, a recording through
    nginx to it. Returns nothing; raises CheckFailed."""
    say("the installed system booted with systemd-nspawn: systemd runs tamsel-server.service")
    # nspawn brings its own /proc and /dev; the chroot's come back afterwards.
    chroot.close()
    booted = BootedSystem(chroot, os.path.join(work, "nspawn.log"))
    try:
        booted.wait_for_init()
        # Booted: the chroot, in this machine's namespaces, gets its mounts back for the recorder
        # (the booted system's own mount namespace keeps its /proc and /dev).
        chroot.mount_all()
        state = booted.wait_active("tamsel-server.service")
        if state != "active":
            journal = booted.run(["journalctl", "-u", "tamsel-server", "--no-pager"], check=False).stdout
            raise CheckFailed("systemd left tamsel-server.service %s:\n%s" % (state, journal[-3000:]))
        main_pid = booted.run(["systemctl", "show", "-p", "MainPID", "--value", "tamsel-server"]).stdout.strip()
        status = booted.run(["cat", "/proc/%s/status" % main_pid]).stdout
        fields = dict(re.findall(r"^(Uid|NoNewPrivs|Seccomp|CapEff|CapBnd):\s*(\S+)", status, re.M))
        figure("tamsel-server under systemd", "uid %s, NoNewPrivs %s, Seccomp %s, CapEff %s, CapBnd %s" % (
            fields.get("Uid"), fields.get("NoNewPrivs"), fields.get("Seccomp"), fields.get("CapEff"),
            fields.get("CapBnd")))
        if not (61184 <= int(fields.get("Uid", "0")) <= 65519 and fields.get("NoNewPrivs") == "1" and
                fields.get("Seccomp") == "2" and int(fields.get("CapEff", "1"), 16) == 0):
            raise CheckFailed("the service does not run sandboxed: %s" % fields)
        # The documented way to the state folder: the service's own dynamic user, shared while it runs.
        as_service = ["systemd-run", "--pipe", "--wait", "--quiet", "-p", "DynamicUser=yes", "-p",
                      "User=tamsel-server", "-p", "StateDirectory=tamsel-server", "/usr/sbin/tamsel-server"]
        invited = booted.run(as_service + ["account", "add", "--workspace", "Booted", "--data",
                                           "/var/lib/tamsel-server"]).stdout
        if "Sign-in code for Booted" not in invited:
            raise CheckFailed("account add through systemd-run said %r" % invited)
        token = booted.run(as_service + ["token", "--data", "/var/lib/tamsel-server"]).stdout.strip()
        status_code, answer, took, errors = record(chroot, display, public, token, 3, ca_file=ca)
        if status_code != 0 or answer.get("result") != "uploaded":
            journal = booted.run(["journalctl", "-u", "tamsel-server", "--no-pager"], check=False).stdout
            raise CheckFailed("tamsel record to the service systemd runs failed (%d): %s %s\n%s" % (
                status_code, answer, errors, journal[-3000:]))
        length = movie_duration("http://127.0.0.1:%d/r/%s/video.mp4" % (service_port, answer["url"].rsplit("/", 1)[1]))
        figure("record through nginx to the service systemd runs", "%s, %.2f s of movie" % (answer["url"], length))
        live = booted.run(["systemd-analyze", "security", "--no-pager", "tamsel-server.service"], check=False).stdout
        exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", live)
        figure("systemd-analyze security of the running unit", "exposure %s" % (exposure.group(1) if exposure else "?"))
        if not exposure or float(exposure.group(1)) > 2.0:
            raise CheckFailed("the running unit's exposure is above 2.0")
        warnings = booted.run(["journalctl", "-u", "tamsel-server", "-p", "warning", "--no-pager", "-q", "-o", "cat"],
                              check=False).stdout.strip()
        figure("the service's warnings in the journal", warnings.replace("\n", " | ") or "none")
    finally:
        booted.stop()
        if not chroot.mounts:
            chroot.mount_all()
        # systemd closed /var/lib/private again (0700); the chroot's runs pass through it as before.
        os.chmod(chroot.path("/var/lib/private"), 0o711)


def check_clean_checkout(source, work):
    say("a clean checkout of HEAD builds the packages")
    dirty = run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                text=True).stdout
    if dirty.strip():
        say("note: the tree has uncommitted changes; the check builds what is committed")
    checkout = os.path.join(work, "checkout")
    run(["git", "clone", "--quiet", "--no-hardlinks", source, checkout])
    started = time.monotonic()
    built = run([os.path.join(checkout, "scripts", "package")], capture_output=True, text=True)
    figure("package build seconds (clean checkout)", round(time.monotonic() - started))
    debs = [line for line in built.stdout.splitlines() if line.endswith(".deb")]
    if sorted(os.path.basename(d).split("_")[0] for d in debs) != ["tamsel", "tamsel-server"]:
        raise CheckFailed("scripts/package printed %r" % built.stdout)
    for deb in debs:
        figure("package", "%s (%d KiB)" % (os.path.basename(deb), os.path.getsize(deb) // 1024))
    return checkout, debs


def check_lintian(debs):
    say("lintian")
    changes = [os.path.join(os.path.dirname(debs[0]), n) for n in os.listdir(os.path.dirname(debs[0]))
               if n.endswith(".changes")]
    result = run(["lintian", "--pedantic", "--display-info", "--display-experimental", "--fail-on", "error"] + changes,
                 capture_output=True, text=True, check=False)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    for line in tags:
        print("  lintian " + line)
    figure("lintian", "%d errors, %d warnings, %d other tags" % (
        sum(t.startswith("E:") for t in tags), sum(t.startswith("W:") for t in tags),
        sum(not t.startswith(("E:", "W:")) for t in tags)))
    if result.returncode != 0:
        raise CheckFailed("lintian reports an error")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("package --check needs root (debootstrap, chroot, mounts)", file=sys.stderr)
        return 2
    source = os.path.abspath(sys.argv[1])
    for tool in ("debootstrap", "lintian", "chromium", "certutil", "openssl", "ffprobe", "git", "systemd-nspawn", "nsenter"):
        if not shutil.which(tool):
            print("package --check needs %s (scripts/setup --packaging)" % tool, file=sys.stderr)
            return 2
    work = tempfile.mkdtemp(prefix="tamsel-package-check-", dir="/var/tmp")
    chroot = None
    processes = []
    try:
        checkout, debs = check_clean_checkout(source, work)
        check_lintian(debs)

        chroot = Chroot(os.path.join(work, "debian12"))
        chroot.create(apt_archives())
        os.makedirs(chroot.path("/tmp/debs"))
        os.makedirs(chroot.path("/tmp/check/run"), mode=0o700)
        for deb in debs:
            shutil.copy(deb, chroot.path("/tmp/debs/"))
        names = sorted(os.path.basename(d) for d in debs)
        chroot.apt("update")
        before = set(chroot.run(["dpkg-query", "-W", "-f", "${Package}\n"], capture_output=True,
                                text=True).stdout.split())
        say("apt-get install %s in a fresh Debian 12" % " ".join("./" + n for n in names))
        installed = chroot.apt("install", "--no-install-recommends", *["./" + n for n in names])
        pulled = set(chroot.run(["dpkg-query", "-W", "-f", "${Package}\n"], capture_output=True,
                                text=True).stdout.split()) - before
        figure("packages apt-get install pulled in", "%d (ours included)" % len(pulled))
        # The camera effects' module too: the application loads it only for an effect, and it
        # alone needs OpenCV.
        missing = chroot.run(["sh", "-c", "ldd /usr/bin/tamsel /usr/libexec/tamsel/tamsel-app /usr/sbin/tamsel-server"
                              " /usr/lib/*/tamsel/tamsel-camera-effect.so 2>&1 | grep -E 'not found|No such file' || true"],
                             capture_output=True, text=True).stdout
        if missing.strip():
            raise CheckFailed("libraries not found after the installation:\n" + missing)
        for program in ("/usr/bin/tamsel", "/usr/sbin/tamsel-server"):
            figure("version", chroot.run([program, "--version"], capture_output=True, text=True).stdout.strip())
        files = {}
        for package in ("tamsel", "tamsel-server"):
            files[package] = [f for f in chroot.run(["dpkg", "-L", package], capture_output=True,
                                                    text=True).stdout.splitlines() if f not in ("/.", "")]

        # The rest of a desktop and of a server's machine, installed after ours so that they
        # could not have filled a gap in our dependencies.
        say("the test world: Xvfb, xdg-utils, nginx, systemd-analyze")
        chroot.apt("install", "--no-install-recommends", "xvfb", "xauth", "xdg-utils", "desktop-file-utils",
                   "pulseaudio", "pulseaudio-utils", "nginx-light", "systemd", "dbus", "man-db")

        # The state folder as systemd makes it for a dynamic user: /var/lib/private/NAME, 0700, owned
        # by the service's user, and a link to it. systemd opens /var/lib/private (0700) to the
        # service in the service's own mount namespace; here it may be passed through instead.
        os.makedirs(chroot.path("/var/lib/private"), mode=0o711, exist_ok=True)
        os.chmod(chroot.path("/var/lib/private"), 0o711)
        os.makedirs(chroot.path("/var/lib/private/tamsel-server"), mode=0o700)
        os.chown(chroot.path("/var/lib/private/tamsel-server"), SERVICE_UID, SERVICE_UID)
        os.symlink("private/tamsel-server", chroot.path("/var/lib/tamsel-server"))

        service_port = free_port()
        set_default(chroot, "TAMSEL_LISTEN", "127.0.0.1:%d" % service_port)
        service = PackagedService(chroot)
        processes.append(service)
        invited = chroot.run(["/usr/sbin/tamsel-server", "account", "add", "--workspace", "Check",
                              "--data", "/var/lib/tamsel-server"], user=SERVICE_UID,
                             capture_output=True, text=True).stdout
        if "Sign-in code for Check" not in invited:
            raise CheckFailed("tamsel-server account add said %r" % invited)
        token = chroot.run(["/usr/sbin/tamsel-server", "token", "--data", "/var/lib/tamsel-server"],
                           user=SERVICE_UID, capture_output=True, text=True).stdout.strip()

        xvfb = chroot.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(xvfb)
        display = ":" + xvfb.stdout.readline().strip()
        # A sound server with a tone as the computer's sound and another as the microphone.
        os.makedirs(chroot.path("/tmp/check/pulse/run"), mode=0o700)
        pulse = chroot.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                              "--log-level=error", "-L", "module-native-protocol-unix socket=%s auth-anonymous=1"
                              % PULSE_SERVER[len("unix:"):],
                              "-L", "module-null-sink sink_name=speakers", "-L", "module-sine sink=speakers frequency=440",
                              "-L", "module-null-sink sink_name=micsink channels=1",
                              "-L", "module-sine sink=micsink frequency=1000",
                              "-L", "module-remap-source master=micsink.monitor source_name=mic"],
                             env=chroot.environment(HOME="/tmp/check/pulse", XDG_RUNTIME_DIR="/tmp/check/pulse/run"),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        processes.append(pulse)
        deadline = time.monotonic() + 15
        while not os.path.exists(chroot.path(PULSE_SERVER[len("unix:"):])) and time.monotonic() < deadline:
            time.sleep(0.2)
        pactl = chroot.environment(PULSE_SERVER=PULSE_SERVER)
        chroot.run(["pactl", "set-default-sink", "speakers"], env=pactl)
        chroot.run(["pactl", "set-default-source", "mic"], env=pactl)
        say("tamsel record --duration 3 on Xvfb %s to %s" % (display, service.origin))
        status, answer, took, errors = record(chroot, display, service.origin, token, 3)
        if status != 0 or answer.get("result") != "uploaded":
            raise CheckFailed("tamsel record failed (%d): %s %s" % (status, answer, errors))
        length = movie_duration(answer["url"] + "/video.mp4")
        streams = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                       answer["url"] + "/video.mp4"], capture_output=True, text=True).stdout.split()
        figure("record to the packaged service", "%s, %.2f s of movie (%s), %.1f s in all" % (
            answer["url"], length, " and ".join(streams), took))
        if not 2.5 <= length <= 4.0:
            raise CheckFailed("the uploaded movie lasts %.2f s instead of about 3" % length)
        first_id = answer["url"].rsplit("/", 1)[1]

        # The application itself on that display: its QML modules, platform and image plugins are
        # all there when it runs without a complaint until it is stopped.
        say("the tray application (tamsel alone) on %s" % display)
        app = chroot.start(["/usr/bin/tamsel"], env=chroot.environment(DISPLAY=display, XDG_RUNTIME_DIR="/tmp/check/run"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(8)
        screenshot = os.path.join(source, "build-deb", "application-in-debian12.png")
        # (this machine's FFmpeg reads the chroot's display: X's abstract socket is the network's)
        shot = subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab", "-video_size", "1280x720",
                               "-i", display, "-frames:v", "1", screenshot], check=False)
        still_running = app.poll() is None
        app.terminate()
        out, errors = app.communicate(timeout=20)
        complaints = [line for line in errors.splitlines()
                      if re.search(r"is not installed|Could not load|not found|failed to load|Cannot load", line, re.I)]
        figure("tray application", "%s; screenshot %s" % ("running after 8 s" if still_running else
                                                           "ended with %d" % app.returncode,
                                                           screenshot if shot.returncode == 0 else "none"))
        if not still_running or complaints:
            raise CheckFailed("the application did not run cleanly: %s" % errors[-3000:])

        handler = chroot.run(["xdg-mime", "query", "default", "x-scheme-handler/tamsel"], capture_output=True,
                             text=True).stdout.strip()
        figure("xdg-mime query default x-scheme-handler/tamsel", handler)
        if handler != "app.tamsel.Tamsel.desktop":
            raise CheckFailed("tamsel:// links open %r" % handler)

        # nginx with TLS in front, the service told so in its settings and started again.
        tls = os.path.join(chroot.path("/tmp/check"), "tls")
        os.makedirs(tls)
        ca, cert, key = make_authority(tls)
        os.chmod(key, 0o600)
        tls_port, http_port = free_port(), free_port()
        inside = lambda path: path[len(chroot.root):]
        site = nginx_site(chroot.path("/usr/share/doc/tamsel-server/examples/nginx-tamsel-server.conf"),
                          tls_port, http_port, service_port, inside(cert), inside(key))
        with open(chroot.path("/tmp/check/site.conf"), "w") as out:
            out.write(site)
        with open(chroot.path("/tmp/check/nginx.conf"), "w") as out:
            out.write("worker_processes 1;\npid /tmp/check/nginx.pid;\nerror_log /tmp/check/nginx-error.log;\n"
                      "events {}\nhttp {\n    include /etc/nginx/mime.types;\n"
                      "    access_log /tmp/check/nginx-access.log;\n    include /tmp/check/site.conf;\n}\n")
        chroot.run(["nginx", "-t", "-q", "-c", "/tmp/check/nginx.conf"])
        nginx = chroot.start(["nginx", "-c", "/tmp/check/nginx.conf", "-g", "daemon off;"])
        processes.append(nginx)
        wait_for_port(tls_port, nginx)
        public = "https://localhost:%d" % tls_port
        service.stop()
        processes.remove(service)
        set_default(chroot, "TAMSEL_SERVER_OPTIONS", "--public-url %s --trusted-proxy 127.0.0.1" % public)
        service = PackagedService(chroot)
        processes.append(service)

        status, answer, took, errors = record(chroot, display, public, token, 1)
        figure("record through nginx without TAMSEL_CA_FILE", "exit %d (%s)" % (status, answer.get("error", "-")))
        if status == 0 or "certificate" not in answer.get("error", "").lower():
            raise CheckFailed("a recording to a service with an unknown authority did not fail on its certificate: %s"
                              % answer)
        say("tamsel record --duration 3 to %s with TAMSEL_CA_FILE" % public)
        status, answer, took, errors = record(chroot, display, public, token, 3, ca_file=inside(ca))
        if status != 0 or answer.get("result") != "uploaded" or not answer.get("url", "").startswith(public + "/r/"):
            raise CheckFailed("tamsel record through nginx failed (%d): %s %s" % (status, answer, errors))
        figure("record through nginx with TLS", "%s, %.1f s in all" % (answer["url"], took))

        screenshot = os.path.join(source, "build-deb", "watch-page-through-nginx.png")
        page, dom = chromium_watch(source, answer["url"], os.path.join(work, "chromium-home"), ca, screenshot)
        say("the watch page through nginx reports %s" % page)
        if "video-error" in page or not 2.5 <= float(page.get("video-duration", "0")) <= 4.0:
            raise CheckFailed("the watch page did not play the movie through nginx: %s" % page)
        figure("watch page through nginx", "plays %s s; screenshot %s" % (page["video-duration"], screenshot))
        access = open(chroot.path("/tmp/check/nginx-access.log")).read()
        figure("requests through nginx", "%d (HTTP/2: %d)" % (len(access.splitlines()), access.count("HTTP/2.0")))

        # The sandbox, rated by the systemd of the installed system.
        unit = "/lib/systemd/system/tamsel-server.service"
        verify = chroot.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, check=False)
        figure("systemd-analyze verify", "exit %d, %r" % (verify.returncode, (verify.stdout + verify.stderr).strip()))
        if verify.returncode != 0 or (verify.stdout + verify.stderr).strip():
            raise CheckFailed("systemd-analyze verify is not clean")
        security = chroot.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                              capture_output=True, text=True, check=False).stdout
        exposure = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", security).group(1))
        figure("systemd-analyze security --offline=true", "exposure %.1f" % exposure)
        if exposure > 2.0:
            raise CheckFailed("the unit's exposure is %.1f, above 2.0" % exposure)

        # Now systemd runs the service, on the same port behind the same nginx.
        service.stop()
        processes.remove(service)
        check_under_systemd(chroot, work, display, public, inside(ca), service_port)

        for process in reversed(processes):
            (process.stop if isinstance(process, PackagedService) else process.terminate)()
        for process in processes:
            if not isinstance(process, PackagedService):
                process.wait(timeout=20)
        processes = []

        say("apt-get remove keeps the service's data")
        chroot.apt("remove", "tamsel", "tamsel-server")
        kept = os.path.isfile(chroot.path("/var/lib/private/tamsel-server/tamsel.sqlite"))
        figure("after remove", "data %s" % ("kept" if kept else "GONE"))
        if not kept:
            raise CheckFailed("apt-get remove removed the service's data")
        # Installed again, the service finds its recordings where it left them.
        chroot.apt("install", "--no-install-recommends", *["./" + n for n in names])
        service = PackagedService(chroot)
        processes.append(service)
        # (straight to it: nginx has gone, the settings still name it as the public origin)
        with urllib.request.urlopen("http://127.0.0.1:%d/r/%s" % (service_port, first_id), timeout=30) as page:
            figure("installed again", "the first recording's page answers %d" % page.status)
        service.stop()
        processes.remove(service)
        say("apt-get purge removes it and every file of ours")
        chroot.apt("purge", "tamsel", "tamsel-server")
        left = [f for package in files for f in files[package]
                if os.path.lexists(chroot.path(f)) and not os.path.isdir(chroot.path(f))]
        # Not ours: the homes' files (the users'), the check's own, apt's copies of the packages,
        # and man-db's formatted pages (systemd-analyze verify read the man page; man-db's daily
        # job drops a page no one read for a week).
        found = run(["find", chroot.root, "-xdev", "-iname", "*tamsel*",
                     "-not", "-path", chroot.path("/tmp/*"), "-not", "-path", chroot.path("/root/*"),
                     "-not", "-path", chroot.path("/var/cache/apt/*"), "-not", "-path", chroot.path("/var/cache/man/*")],
                    capture_output=True, text=True).stdout.split()
        found = [inside(f) for f in found]
        figure("after purge", "%d packaged files left, %d paths named *tamsel* outside homes: %s" % (
            len(left), len(found), " ".join(found) or "none"))
        if left or found:
            raise CheckFailed("purge left %s" % (left + found))
        say("all checks passed")
        return 0
    except (CheckFailed, subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
        detail = ""
        if isinstance(failure, subprocess.CalledProcessError):
            detail = "\n".join(filter(None, [str(failure.stdout or "")[-3000:], str(failure.stderr or "")[-3000:]]))
        print("check: FAILED: %s\n%s" % (failure, detail), file=sys.stderr, flush=True)
        return 1
    finally:
        for process in processes:
            try:
                if isinstance(process, PackagedService):
                    process.stop()
                else:
                    process.kill()
                    process.wait()
            except Exception as failure:  # the mounts below are undone whatever happens here
                print("check: could not stop a process: %s" % failure, file=sys.stderr)
        if chroot:
            chroot.close()
        if os.environ.get("TAMSEL_CHECK_KEEP") == "1":
            say("kept %s" % work)
        elif chroot and chroot.still_mounted():
            say("left %s: %s still mounted there" % (work, " ".join(chroot.still_mounted())))
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
