#!/usr/bin/env bash
# Installs ui/node_modules with `npm ci` only when it is needed: when there is
# none, or when ui/package-lock.json has changed since the last install. The
# lock file's hash is kept in node_modules/.maelo-lock.sha256 after each
# install, so an unchanged lock file needs no registry (a run offline goes on).
#
#   bash scripts/node-modules.sh [UI_DIR]   (default: the repository's ui/)
set -euo pipefail
ui="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/ui}"
lock="$ui/package-lock.json"
modules="$ui/node_modules"
stamp="$modules/.maelo-lock.sha256"
[ -f "$lock" ] || { echo "node-modules.sh: no $lock" >&2; exit 1; }
want="$(sha256sum "$lock" | cut -d' ' -f1)"

write_stamp() {
  # Through a new file: node_modules may be hard links to another tree's
  # (cp -al), whose stamp must stay its own.
  printf '%s\n' "$want" >"$stamp.new" && mv -f "$stamp.new" "$stamp"
}

if [ -d "$modules" ]; then
  if [ -f "$stamp" ]; then
    [ "$(cat "$stamp")" = "$want" ] && exit 0
    echo "ui/package-lock.json changed since the last npm ci: installing again"
  elif [ "$modules/.package-lock.json" -nt "$lock" ]; then
    # Installed before this helper kept a stamp (or copied from another tree):
    # npm's own record of the install is newer than the lock file.
    write_stamp
    exit 0
  else
    echo "ui/node_modules is older than ui/package-lock.json: installing again"
  fi
fi
(cd "$ui" && npm ci --no-audit --no-fund)
write_stamp
