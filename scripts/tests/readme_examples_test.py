#!/usr/bin/python3
# The README's examples work as written: its key-making lines make a key that
# scripts/package accepts, and its scripts/package command line passes the
# build's own settings checks (run with --check-settings, which checks them as
# the configure step does and builds nothing). Beside them, the settings rule
# the example must meet: a case table of settings accepted and refused.
#   readme_examples_test.py
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
PACKAGE = os.path.join(ROOT, "scripts", "package")
REFUSED_TENANT = "is not a host under MAELO_IDENTITY_DOMAIN"

# (what, arguments, accepted, text the refusal holds)
SETTINGS_CASES = [
    ("the build's defaults", [], True, None),
    ("a tenant host under the domain", ["MAELO_IDENTITY_DOMAIN=auth0.com", "MAELO_AUTH_TENANT_URL=https://station.eu.auth0.com"], True, None),
    ("a local stand-in tenant", ["MAELO_AUTH_TENANT_URL=http://localhost:47801"], True, None),
    ("the tenant host equal to the domain", ["MAELO_IDENTITY_DOMAIN=example.auth0.com", "MAELO_AUTH_TENANT_URL=https://example.auth0.com"], False, REFUSED_TENANT),
    ("a tenant host that only ends like the domain", ["MAELO_IDENTITY_DOMAIN=auth0.com", "MAELO_AUTH_TENANT_URL=https://evilauth0.com"], False, REFUSED_TENANT),
    ("a back-end with a path", ["MAELO_BACKEND_BASE_URL=https://backend.example/api"], False, "must be an origin"),
    ("an empty client id", ["MAELO_AUTH_CLIENT_ID="], False, "must be set"),
    ("an unknown setting", ["MAELO_NO_SUCH=1"], False, "unknown argument"),
]


def indented_blocks(text):
    """The README's indented code blocks, each as its lines with the indent removed."""
    blocks, current = [], []
    for line in text.splitlines():
        if line.startswith("    ") and line.strip():
            current.append(line[4:])
        else:
            if current and line.strip():
                blocks.append(current)
                current = []
    if current:
        blocks.append(current)
    return blocks


def example(blocks, starts):
    found = [b for b in blocks if any(line.startswith(starts) or (" " + starts) in line for line in b)]
    if len(found) != 1:
        raise AssertionError(f"README.md holds {len(found)} example blocks with '{starts}', not one")
    return found[0]


def run(command, env, cwd=ROOT):
    return subprocess.run(["bash", "-c", command], env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def main():
    problems = []
    with open(README) as f:
        blocks = indented_blocks(f.read())
    env = {k: v for k, v in os.environ.items() if not k.startswith("MAELO_")}

    # The package command line, as written but for --check-settings.
    lines = example(blocks, "scripts/package MAELO_")
    command = "\n".join(lines)
    if not re.search(r"\bscripts/package ", command):
        problems.append(f"the package example runs no scripts/package: {command}")
    checked = re.sub(r"\bscripts/package ", "scripts/package --check-settings ", command, count=1)
    r = run(checked, env)
    if r.returncode != 0 or "build settings are accepted" not in r.stdout:
        problems.append(f"the README's scripts/package example is refused (exit {r.returncode}):\n{checked}\n{r.stdout}{r.stderr}")

    # The key the README tells a maker to make, made as written in a keyring of
    # this test's own (gpg asks no passphrase here: an empty one, loopback).
    key_lines = example(blocks, "gpg --quick-gen-key")
    with tempfile.TemporaryDirectory(prefix="maelo-readme-") as home:
        gnupg = os.path.join(home, "gnupg")
        os.mkdir(gnupg, 0o700)
        with open(os.path.join(gnupg, "gpg.conf"), "w") as f:
            f.write("batch\npinentry-mode loopback\npassphrase \n")
        genv = dict(env, GNUPGHOME=gnupg)
        try:
            r = run("set -e\n" + "\n".join(key_lines), genv, cwd=home)
            listing = r.stdout
            m = re.search(r"rsa3072/([0-9A-F]{16})", listing)
            if r.returncode != 0 or not m:
                problems.append(f"the README's key lines fail or print no 'rsa3072/ID' (exit {r.returncode}):\n{listing}{r.stderr}")
            else:
                r = run(f"bash packaging/debsig/signing-key id '{gnupg}' {m.group(1)}", genv)
                if r.returncode != 0 or r.stdout.strip() != m.group(1):
                    problems.append(f"the README's key is refused for signing: {r.stdout}{r.stderr}")
        finally:
            subprocess.run(["gpgconf", "--kill", "all"], env=genv, capture_output=True)

    for what, args, accepted, says in SETTINGS_CASES:
        r = subprocess.run(["bash", PACKAGE, "--check-settings", *args], env=env, cwd=ROOT,
                           capture_output=True, text=True, timeout=120)
        out = r.stdout + r.stderr
        if accepted and r.returncode != 0:
            problems.append(f"{what}: refused (exit {r.returncode}): {out}")
        elif not accepted and r.returncode == 0:
            problems.append(f"{what}: accepted: {out}")
        elif says and says not in " ".join(out.split()):
            problems.append(f"{what}: the refusal does not say '{says}': {out}")

    if problems:
        print("FAIL: README examples\n  " + "\n  ".join(p.replace("\n", "\n    ") for p in problems))
        return 1
    print(f"PASS: the README's examples work as written; {len(SETTINGS_CASES)} settings cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
