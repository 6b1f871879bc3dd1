#!/usr/bin/env python3
"""What the packages install beside the programs, checked against the programs themselves.

- The man pages (scdoc sources) name every option and command that `--help` prints, and every
  option they describe is one `--help` knows; `--version` prints the version of the build.
- The AppStream metainfo passes `appstreamcli validate --no-net`, the desktop entry
  `desktop-file-validate`, both without a warning.
- The systemd unit's sandbox rates 2.0 or lower in `systemd-analyze security --offline=true`.

Usage: install_files_check.py SOURCE_DIR BUILD_DIR TAMSEL TAMSEL_SERVER VERSION
Exit status: 0 passed, 1 failed.
"""

import re
import shutil
import subprocess
import sys


def options(text):
    return set(re.findall(r"--[a-z][a-z0-9-]*", text.replace("\\-", "-")))


def man_options(source):
    # Options as the page marks them up: *--name*, also inside a synopsis line.
    return set(re.findall(r"\*(--[a-z][a-z0-9-]*)\*", source.replace("\\-", "-")))


def check_page(problems, program, page_path, version, commands):
    name = program.rsplit("/", 1)[-1]
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
    page = open(page_path, encoding="utf-8").read()
    documented = man_options(page)
    for option in sorted(options(help_text) - documented):
        problems.append("%s --help prints %s, which %s does not describe" % (name, option, page_path))
    for option in sorted(documented - options(help_text)):
        problems.append("%s describes %s, which %s --help does not know" % (page_path, option, name))
    for command in commands(help_text):
        if not re.search(r"\*%s\*" % re.escape(command), page):
            problems.append("%s --help lists the command %s, which %s does not describe" % (name, command, page_path))
    said = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30).stdout.strip()
    if said != "%s %s" % (name, version):
        problems.append("%s --version says %r instead of %r" % (name, said, "%s %s" % (name, version)))


def tamsel_commands(help_text):
    block = help_text.split("Commands:", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  ([a-z]+) ", block, re.M)


def server_commands(help_text):
    return sorted(set(re.findall(r"^  tamsel-server ([a-z]+(?: add)?) ", help_text, re.M)))


def quiet_tool(problems, command, what):
    if not shutil.which(command[0]):
        problems.append("%s is not installed (scripts/setup)" % command[0])
        return
    run = subprocess.run(command, capture_output=True, text=True, timeout=60)
    out = (run.stdout + run.stderr).strip()
    # appstreamcli ends a clean run with a line of success; anything else is a finding.
    findings = [line for line in out.splitlines() if line.strip() and "Validation was successful" not in line]
    if run.returncode != 0 or findings:
        problems.append("%s: %s" % (what, out or "exit status %d" % run.returncode))


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 1
    source, build, tamsel, server, version = sys.argv[1:]
    problems = []
    check_page(problems, tamsel, source + "/docs/man/tamsel.1.scd", version, tamsel_commands)
    check_page(problems, server, source + "/docs/man/tamsel-server.8.scd", version, server_commands)
    quiet_tool(problems, ["appstreamcli", "validate", "--no-net", build + "/app/app.tamsel.Tamsel.metainfo.xml"],
               "the AppStream metainfo")
    quiet_tool(problems, ["desktop-file-validate", source + "/app/resources/app.tamsel.Tamsel.desktop"],
               "the desktop entry")
    unit = source + "/server/dist/tamsel-server.service"
    rating = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                            capture_output=True, text=True, timeout=60).stdout
    exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", rating)
    print("systemd-analyze security: exposure %s" % (exposure.group(1) if exposure else "?"))
    if not exposure or float(exposure.group(1)) > 2.0:
        problems.append("the unit's exposure is %s, above 2.0" % (exposure.group(1) if exposure else "unknown"))
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
