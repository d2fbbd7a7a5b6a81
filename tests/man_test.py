#!/usr/bin/env python3
"""The manual pages: each renders with man -l without a warning, has the sections a reader
looks for, and is known to apropos by its NAME line; ostrel-check's page documents exactly
the options and environment variables that `ostrel-check --help` lists.
    man_test.py MAN_BUILD_DIR OSTREL_CHECK"""
import gzip
import os
import re
import subprocess
import sys

man_dir, checker = sys.argv[1:3]
failures = []
env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="0")

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "SEE ALSO"]


def render(page):
    """The page as man shows it, plain text, and what groff warned about."""
    run = subprocess.run(["man", "--warnings=all", "-l", "-Tutf8", page], env=env,
                         capture_output=True, text=True)
    plain = re.sub(r".\x08", "", run.stdout)
    return run.returncode, plain, run.stderr.strip()


def sections(text):
    """Section heading -> its text."""
    out, name = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.upper() == line and not line.startswith("ostrel"):
            name = line.strip()
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


pages = {}
for name, summary in [("ostrel-check", "proofread text files"), ("ostrel-scrivet", "proofread drafts")]:
    roff = os.path.join(man_dir, name + ".1")
    status, text, warnings = render(roff)
    print("man -l %s: status %d, %d lines%s" % (name + ".1", status, len(text.splitlines()),
                                                  ", warnings:\n" + warnings if warnings else ", no warnings"))
    if status != 0 or warnings:
        failures.append("%s does not render cleanly" % name)
    found = sections(text)
    missing = [s for s in SECTIONS if s not in found]
    if missing:
        failures.append("%s lacks %s" % (name, ", ".join(missing)))
    pages[name] = found
    # The installed copy is the same page, compressed; apropos reads its NAME line.
    with gzip.open(roff + ".gz", "rt") as f:
        if f.read() != open(roff).read():
            failures.append("%s.1.gz is not %s.1" % (name, name))
    lex = subprocess.run(["lexgrog", roff + ".gz"], env=env, capture_output=True, text=True)
    print("lexgrog: " + lex.stdout.strip())
    if lex.returncode != 0 or summary not in lex.stdout:
        failures.append("apropos cannot read the NAME of %s" % name)

# ostrel-check's options and environment, as --help lists them and as the page does.
usage = subprocess.run([checker, "--help"], capture_output=True, text=True).stdout
option_re = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")
helped = set()
for line in usage.splitlines():
    # "  -j, --jobs N       check …": the names stand before the first run of spaces.
    if re.match(r"^\s{2,}-", line):
        helped.update(option_re.findall(re.split(r"\s{2,}", line.strip())[0]))
documented = set()
for line in pages["ostrel-check"].get("OPTIONS", "").splitlines():
    if re.match(r"^ {7}-", line):
        documented.update(option_re.findall(line))
print("options in --help: " + " ".join(sorted(helped)))
print("options in the page: " + " ".join(sorted(documented)))
if not helped or helped != documented:
    failures.append("the page's options differ from --help: only in --help %s, only in the page %s"
                    % (sorted(helped - documented), sorted(documented - helped)))
env_help = set(re.findall(r"^  ([A-Z][A-Z_]+)\s", usage.split("Environment:", 1)[-1], re.M))
env_page = set(re.findall(r"\b([A-Z][A-Z_]{2,})\b", pages["ostrel-check"].get("ENVIRONMENT", "")))
if not env_help or not env_help <= env_page:
    failures.append("the page's environment lacks %s" % sorted(env_help - env_page))
statuses = re.findall(r"^ {7}(\d)$", pages["ostrel-check"].get("EXIT STATUS", ""), re.M)
if statuses != ["0", "1", "2"]:
    failures.append("exit statuses documented: %s" % statuses)

for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
