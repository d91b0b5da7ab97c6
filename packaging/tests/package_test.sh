#!/usr/bin/env bash
# The Debian package as a station gets it: built by scripts/package, linted,
# installed into a throwaway Debian 12 root made from Debian's packages, used
# there through a real system bus, updated and rolled back through the
# daemon's own hand-off, interrupted, installed twice and purged; and, where
# this machine allows it, the same root booted as a container with systemd.
#
#   packaging/tests/package_test.sh WORK_DIR
#
# Prints "PASS: case", "FAIL: case" (with the case's log) and "SKIP: case"
# lines, figures as "MEASURE: ..." lines, and ends with
# "Package: N passed, N failed" (", N skipped" when some were).
# Needs root. MAELO_PACKAGE_TEST_TRACE=1 traces each case into its log. The root's base (Debian 12 with the package's dependencies) is
# cached as a tarball in MAELO_ROOT_CACHE (default /var/cache/maelo-package-test),
# keyed by those dependencies; the root itself lives in WORK_DIR/root.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
work="$(realpath -m "${1:?usage: package_test.sh WORK_DIR}")"
R="$work/root"
results="$work/results.txt"
logs="$work/logs"
debs="$work/debs"
NAME=ai.zorvik.flashworker
OBJECT=/ai/zorvik/flashworker
IFACE=ai.zorvik.flashworker.FlashInterface
PATH_IN_ROOT=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# ---------------------------------------------------------------- reporting
pass() { echo "PASS: $1" | tee -a "$results"; }
skip() { echo "SKIP: $1" | tee -a "$results"; }
fail() { echo "FAIL: $1" | tee -a "$results"; }
measure() { echo "MEASURE: $*" | tee -a "$results"; }
problem() { echo "check failed: $*" >&2; return 1; }
expect_eq() { [ "$1" = "$2" ] || problem "${3:-value}: expected '$2', got '$1'"; }

# run_case NAME FUNCTION: the function runs in a subshell with errexit, its
# output in a log of its own, shown when it fails. Never call it as a
# condition (if, &&, ||): bash then ignores errexit inside it.
run_case() {
  local name="$1" log="$logs/$(echo "$1" | tr -c 'A-Za-z0-9\n' '_').log"
  shift
  (set -e; shopt -s inherit_errexit; [ -z "${MAELO_PACKAGE_TEST_TRACE:-}" ] || set -x; "$@") >"$log" 2>&1
  local rc=$?
  if [ "$rc" = 0 ]; then pass "$name"; else fail "$name"; sed 's/^/    /' "$log" | tail -n 60; fi
  return "$rc"
}

# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local limit="$1" end
  shift
  end=$(($(date +%s) + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# ------------------------------------------------------- the package itself
# The builder's key, made for this run, and another one a station must not trust.
signing_key() { bash "$repo/packaging/debsig/signing-key" "$@"; }
station_gnupg="$work/gnupg-station"
foreign_gnupg="$work/gnupg-foreign"
unfit_gnupg="$work/gnupg-unfit"
station_key() { cat "$work/station-key"; }
deb_a() { echo "$debs/a.deb"; }
deb_b() { echo "$debs/b.deb"; }
app_version() {
  sed -n 's/^inline constexpr std::string_view VERSION = "\([^"]*\)";$/\1/p' "$repo/station/config/app_config.hpp"
}
# A version above the application's own, for the upgrade.
next_version() { echo "$(app_version)+test1"; }

case_build() {
  mkdir -p "$debs"
  rm -rf "$station_gnupg" "$foreign_gnupg" "$unfit_gnupg"
  # The builder's key as gpg makes it by default (RSA, whose preferences
  # alone would have it sign with SHA-1); the foreign one is ed25519.
  signing_key throwaway "$station_gnupg" default >"$work/station-key"
  signing_key throwaway "$foreign_gnupg" >"$work/foreign-key"
  # Without a key, or with one gpg cannot sign with, the build refuses at once, saying why.
  local out
  if out="$(env -u MAELO_SIGNING_KEY bash "$repo/scripts/package" 2>&1)"; then problem "scripts/package built without a key"; fi
  grep -q 'no signing key given: set MAELO_SIGNING_KEY' <<<"$out" || problem "the refusal without a key says: $out"
  mkdir -p -m 0700 "$unfit_gnupg"
  GNUPGHOME="$unfit_gnupg" gpg --batch --passphrase '' --faked-system-time 20200101T000000 \
    --quick-gen-key 'Expired <expired@example.invalid>' ed25519 sign 1d 2>/dev/null
  GNUPGHOME="$unfit_gnupg" gpg --batch --passphrase '' --quick-gen-key 'Certifier <cert@example.invalid>' ed25519 cert never 2>/dev/null
  local unfit
  for unfit in 'expired@example.invalid:expired on 2020-01-02' 'cert@example.invalid:cannot sign' \
    'nobody@example.invalid:no secret key'; do
    if out="$(GNUPGHOME="$unfit_gnupg" MAELO_SIGNING_KEY="${unfit%%:*}" bash "$repo/scripts/package" 2>&1)"; then
      problem "scripts/package built with ${unfit%%:*}"
    fi
    grep -qF "${unfit#*:}" <<<"$out" || problem "the refusal of ${unfit%%:*} says: $out"
    if grep -q 'Building zorvik-maelo-table' <<<"$out"; then problem "${unfit%%:*} was refused only after the build"; fi
  done
  local t0 t1 t2 a b
  t0=$(now)
  a="$(GNUPGHOME="$station_gnupg" MAELO_SIGNING_KEY="$(station_key)" bash "$repo/scripts/package" | tail -n 1)"
  t1=$(now)
  b="$(GNUPGHOME="$station_gnupg" MAELO_SIGNING_KEY="$(station_key)" MAELO_VERSION="$(next_version)" \
    bash "$repo/scripts/package" | tail -n 1)"
  t2=$(now)
  cp "$a" "$(deb_a)"
  cp "$b" "$(deb_b)"
  # A package its own check refuses is not handed out: no path, no file, the
  # verifier's reason. (The build is the second one again: nothing recompiles.)
  mkdir -p "$work/refusing-verifier"
  printf '#!/bin/sh\nexit 11\n' >"$work/refusing-verifier/debsig-verify"
  chmod 0755 "$work/refusing-verifier/debsig-verify"
  if out="$(PATH="$work/refusing-verifier:$PATH" GNUPGHOME="$station_gnupg" MAELO_SIGNING_KEY="$(station_key)" \
    MAELO_VERSION="$(next_version)" bash "$repo/scripts/package" 2>"$work/refused.err")"; then
    problem "scripts/package handed out a package its check refused: $out"
  fi
  expect_eq "$out" "" "what scripts/package printed on standard output for a refused package"
  # The earlier package of that name stays as it was, and nothing of the refused one is left.
  cmp "$b" "$(deb_b)" || problem "the refused run changed or removed the earlier $(basename "$b")"
  expect_eq "$(ls -A "$(dirname "$b")" | grep -v '^zorvik-maelo-table_.*\.deb$' || true)" "" "files the refused run left"
  grep -F "stations would refuse" "$work/refused.err" | grep -qF "signed by a key it ships no policy for (debsig-verify exit 11)" ||
    problem "the refusal does not give the verifier's reason: $(tail -n 3 "$work/refused.err")"
  measure "scripts/package: $(elapsed "$t0" "$t1") s (first build), $(elapsed "$t1" "$t2") s (the second version)"
  measure "package size: $(stat -c %s "$(deb_a)") bytes; installed size: $(dpkg-deb --field "$(deb_a)" Installed-Size) KiB"

  expect_eq "$(dpkg-deb --field "$(deb_a)" Package)" zorvik-maelo-table Package
  expect_eq "$(dpkg-deb --field "$(deb_a)" Version)" "$(app_version)" "Version of the first build"
  expect_eq "$(dpkg-deb --field "$(deb_b)" Version)" "$(next_version)" "Version of the second build"
  expect_eq "$(dpkg-deb --field "$(deb_a)" Architecture)" "$(dpkg --print-architecture)" Architecture
  expect_eq "$(dpkg-deb --field "$(deb_a)" Description | head -n 1)" "Zorvik Maelo Table" Description
  expect_eq "$(basename "$a")" "zorvik-maelo-table_$(app_version)_$(dpkg --print-architecture).deb" "file name"
  local depends
  depends="$(dpkg-deb --field "$(deb_a)" Depends)"
  echo "Depends: $depends"
  for dep in libc6 libstdc++6 libsystemd0 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libpcre2-8-0 \
    apt dbus debsig-verify mount python3 systemd udev usbutils; do
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$dep" || problem "Depends lacks $dep"
  done
  # Each build carries its own version in the program, the one the UI reads.
  grep -qF "$(next_version)" <(dpkg-deb --fsys-tarfile "$(deb_b)" | tar -xO ./usr/bin/zorvik-maelo-table) ||
    problem "the second build's program does not carry its version"
  # Both carry the origin signature, which the key and policy they ship verify.
  local deb x="$work/trust"
  for deb in "$(deb_a)" "$(deb_b)"; do
    expect_eq "$(ar t "$deb" | paste -sd' ' -)" "debian-binary control.tar.xz data.tar.xz _gpgorigin" "members of $(basename "$deb")"
    rm -rf "$x" && dpkg-deb -x "$deb" "$x"
    debsig-verify --root "$x" "$deb"
    expect_eq "$(signature_digest "$deb")" 10 "digest algorithm of $(basename "$deb")'s signature (10: SHA-512)"
  done
}

# A maker's key with a passphrase, in a run without a terminal (standard
# input, output and error not a terminal, no display): with the passphrase
# cached in gpg's agent beforehand (gpg-preset-passphrase) the package is
# signed and checked; without it signing fails, scripts/package says how to
# cache it, and the package the earlier run wrote stays byte for byte. Then
# in a terminal without GPG_TTY: the agent asks there, and signing works.
case_passphrase_key() {
  local gnupg="$work/gnupg-passphrase" pass="maker's passphrase" id grip deb out version
  version="$(app_version)+passphrase"
  rm -rf "$gnupg" && mkdir -p -m 0700 "$gnupg"
  GNUPGHOME="$gnupg" gpg --batch --pinentry-mode loopback --passphrase "$pass" \
    --quick-gen-key 'Passphrase maker <passphrase@example.invalid>' ed25519 sign never 2>/dev/null
  id="$(signing_key id "$gnupg" passphrase@example.invalid)"
  grip="$(GNUPGHOME="$gnupg" gpg --with-colons --with-keygrip -K "$id" | awk -F: '$1 == "grp" { print $10; exit }')"
  echo allow-preset-passphrase >"$gnupg/gpg-agent.conf"
  GNUPGHOME="$gnupg" gpgconf --kill gpg-agent
  GNUPGHOME="$gnupg" gpg-connect-agent /bye
  GNUPGHOME="$gnupg" /usr/lib/gnupg/gpg-preset-passphrase --preset -P "$pass" "$grip"
  no_terminal() { env -u DISPLAY -u WAYLAND_DISPLAY -u GPG_TTY GNUPGHOME="$gnupg" MAELO_SIGNING_KEY="$id" \
    MAELO_VERSION="$version" setsid -w bash "$repo/scripts/package" </dev/null; }
  deb="$(no_terminal 2>"$work/passphrase.err" | tail -n 1)" || { tail -n 5 "$work/passphrase.err"; problem "signing with a cached passphrase failed"; }
  [ -s "$deb" ] || problem "no package after signing with a cached passphrase: '$deb'"
  signing_key verify "$gnupg" "$deb"
  cp "$deb" "$work/passphrase-good.deb"
  # A new agent has nothing cached: gpg cannot ask without a terminal.
  signing_key stop "$gnupg"
  if out="$(no_terminal 2>"$work/passphrase.err")"; then problem "signed without the passphrase: $out"; fi
  cat "$work/passphrase.err" | tail -n 5
  expect_eq "$out" "" "what a run whose signing failed printed on standard output"
  grep -qF "signing with key $id failed" "$work/passphrase.err" || problem "the failure does not say that signing failed"
  grep -qF "gpg-preset-passphrase --preset KEYGRIP" "$work/passphrase.err" || problem "the failure does not say how to cache the passphrase"
  cmp "$deb" "$work/passphrase-good.deb" || problem "the failed run changed or removed the earlier $(basename "$deb")"
  expect_eq "$(ls -A "$(dirname "$deb")" | grep -v '^zorvik-maelo-table_.*\.deb$' || true)" "" "files the failed run left"
  # In a terminal, without GPG_TTY and with nothing cached: gpg's agent asks
  # on that terminal (the maker types the passphrase) and the package is signed.
  signing_key stop "$gnupg"
  rm -f "$deb"
  env -u DISPLAY -u WAYLAND_DISPLAY -u GPG_TTY GNUPGHOME="$gnupg" MAELO_SIGNING_KEY="$id" MAELO_VERSION="$version" \
    /usr/bin/python3 "$here/in_terminal.py" '<Cancel>' "$pass" -- bash "$repo/scripts/package" >"$work/terminal.out" 2>&1 ||
    { tail -c 2000 "$work/terminal.out"; problem "signing in a terminal without GPG_TTY failed"; }
  grep -aq 'Passphrase:' "$work/terminal.out" || problem "gpg's agent asked for no passphrase on the terminal"
  [ -s "$deb" ] || problem "no package after signing in a terminal"
  signing_key verify "$gnupg" "$deb"
  rm -f "$deb" "$work/passphrase-good.deb"
  signing_key stop "$gnupg"
}

# gpg's number for the digest of DEB's origin signature (2 SHA-1, 10 SHA-512).
signature_digest() {
  ar p "$1" _gpgorigin | gpg --list-packets 2>/dev/null | sed -n 's/.*digest algo \([0-9]*\),.*/\1/p'
}

# The built package signed again, by the station's RSA key left to its own
# preferences (as debsigs alone signs) and by an ed25519 key: what the
# signing tool signs verifies for both, and the check scripts/package makes
# says why a station would refuse the SHA-1 one.
case_signature_kinds() {
  local unsigned="$work/resign.deb" deb out x="$work/resign-trust"
  cp "$(deb_a)" "$unsigned"
  ar d "$unsigned" _gpgorigin
  deb="$work/resign-sha1.deb"
  cp "$unsigned" "$deb"
  GNUPGHOME="$station_gnupg" debsigs --sign=origin -k "$(station_key)!" "$deb"
  expect_eq "$(signature_digest "$deb")" 2 "digest of debsigs' own signature with gpg's default RSA key"
  if out="$(signing_key verify "$station_gnupg" "$deb" 2>&1)"; then problem "a SHA-1 signature passed the check"; fi
  echo "$out"
  grep -q 'SHA1 algorithm are rejected' <<<"$out" || problem "the check does not give the verifier's reason: $out"

  local kind gnupg id
  for kind in "RSA (gpg's defaults):$station_gnupg:$(station_key)" "ed25519:$foreign_gnupg:$(cat "$work/foreign-key")"; do
    IFS=: read -r kind gnupg id <<<"$kind"
    deb="$work/resign-$id.deb"
    cp "$unsigned" "$deb"
    signing_key sign "$gnupg" "$id" "$deb"
    expect_eq "$(signature_digest "$deb")" 10 "digest of the $kind signature (10: SHA-512)"
    rm -rf "$x"
    signing_key trust "$gnupg" "$id" "$x"
    debsig-verify --root "$x" "$deb" || problem "the $kind signature does not verify"
  done
  signing_key verify "$station_gnupg" "$work/resign-$(station_key).deb"
  rm -rf "$x" "$work"/resign*.deb
}

case_contents() {
  local listing expected
  # Mode, owner and path of everything but directories, which come after.
  listing="$(dpkg-deb -c "$(deb_a)" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sed 's|^\(\S* \S*\) \./|\1 /|' | LC_ALL=C sort)"
  expected="$(LC_ALL=C sort <<EOF
-rw-r--r-- root/root /etc/debsig/policies/$(station_key)/zorvik-maelo-table.pol
-rw-r--r-- root/root /usr/share/debsig/keyrings/$(station_key)/debsig.gpg
-rwxr-xr-x root/root /usr/bin/maelo_daemon
-rwxr-xr-x root/root /usr/bin/zorvik-maelo-table
-rw-r--r-- root/root /lib/systemd/system/maelo_daemon.service
-rw-r--r-- root/root /usr/share/dbus-1/system.d/ai.zorvik.flashworker.conf
-rw-r--r-- root/root /usr/share/dbus-1/system-services/ai.zorvik.flashworker.service
-rw-r--r-- root/root /usr/lib/sysusers.d/zorvik-maelo-table.conf
-rw-r--r-- root/root /usr/share/applications/zorvik-maelo-table.desktop
-rw-r--r-- root/root /usr/share/icons/hicolor/32x32/apps/zorvik-maelo-table.png
-rw-r--r-- root/root /usr/share/icons/hicolor/128x128/apps/zorvik-maelo-table.png
-rw-r--r-- root/root /usr/share/icons/hicolor/256x256/apps/zorvik-maelo-table.png
-rw-r--r-- root/root /usr/share/man/man1/zorvik-maelo-table.1.gz
-rw-r--r-- root/root /usr/share/man/man8/maelo_daemon.8.gz
-rw-r--r-- root/root /usr/share/doc/zorvik-maelo-table/copyright
-rw-r--r-- root/root /usr/share/doc/zorvik-maelo-table/changelog.gz
-rw-r--r-- root/root /usr/share/lintian/overrides/zorvik-maelo-table
EOF
)"
  diff <(echo "$expected") <(echo "$listing") || problem "the package's files differ from the list above"
  local dirs
  dirs="$(dpkg-deb -c "$(deb_a)" | awk '$1 ~ /^d/ { print $1, $2, $6 }')"
  grep -qx 'drwxr-xr-x root/root ./usr/lib/zorvik-maelo-table/' <<<"$dirs" || problem "no /usr/lib/zorvik-maelo-table/"
  grep -qx 'drwxr-xr-x root/root ./usr/lib/zorvik-maelo-table/nvme/' <<<"$dirs" || problem "no /usr/lib/zorvik-maelo-table/nvme/"
  if grep -v '^drwxr-xr-x root/root ' <<<"$dirs"; then problem "directories above are not 0755 root:root"; fi

  local x="$work/extract"
  rm -rf "$x" && mkdir -p "$x"
  dpkg-deb -x "$(deb_a)" "$x"
  dpkg-deb -e "$(deb_a)" "$x/DEBIAN"
  local desktop="$x/usr/share/applications/zorvik-maelo-table.desktop"
  grep -qx 'MimeType=x-scheme-handler/zorvik-maelo;' "$desktop" || problem "the desktop entry declares no zorvik-maelo scheme"
  grep -qx 'Icon=zorvik-maelo-table' "$desktop" || problem "the desktop entry names another icon"
  grep -qx 'Exec=zorvik-maelo-table %u' "$desktop" || problem "the desktop entry starts something else"
  if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi
  for size in 32 128 256; do
    expect_eq "$(identify -format '%wx%h' "$x/usr/share/icons/hicolor/${size}x${size}/apps/zorvik-maelo-table.png")" \
      "${size}x${size}" "icon of ${size}"
  done
  grep -q 'deb-systemd-invoke "\$action" "\$unit"' "$x/DEBIAN/postinst" || problem "postinst starts no unit"
  grep -q 'action=restart' "$x/DEBIAN/postinst" || problem "postinst does not restart on upgrade"
  grep -q 'systemd-sysusers' "$x/DEBIAN/postinst" || problem "postinst creates no group"
  grep -qx 'g maelo - -' "$x/usr/lib/sysusers.d/zorvik-maelo-table.conf" || problem "the group is not maelo"
  grep -q '<policy group="maelo">' "$x/usr/share/dbus-1/system.d/ai.zorvik.flashworker.conf" || problem "policy names another group"
  (cd "$x" && md5sum --quiet -c DEBIAN/md5sums)
  expect_eq "$(cat "$x/DEBIAN/conffiles")" "/etc/debsig/policies/$(station_key)/zorvik-maelo-table.pol" conffiles
  grep -q "<Required Type=\"origin\" File=\"debsig.gpg\" id=\"$(station_key)\"/>" \
    "$x/etc/debsig/policies/$(station_key)/zorvik-maelo-table.pol" || problem "the policy names another key or keyring"
}

case_lintian() {
  local out
  out="$(lintian --fail-on error,warning --display-level '>=pedantic' --tag-display-limit 0 "$(deb_a)" 2>&1)"
  local rc=$?
  echo "$out"
  # Tags left, named for the record (each is justified in packaging/README.md).
  measure "lintian tags: $(grep -E '^[EWIPO]: ' <<<"$out" | awk '{ print $1 $3 }' | sort -u | paste -sd' ' -)"
  [ "$rc" = 0 ] || problem "lintian failed ($rc)"
  if grep -E '^[EW]: ' <<<"$out"; then problem "lintian reports the errors or warnings above"; fi
}

# ------------------------------------------------------------ the throwaway root
# Debian 12 with the package's dependencies installed, so the install itself
# runs offline. The dependency names come from the built package.
prepare_root() {
  local cache="${MAELO_ROOT_CACHE:-/var/cache/maelo-package-test}" names key tarball t0
  names="$(dpkg-deb --field "$(deb_a)" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^$' | sort -u | paste -sd, -)"
  # passwd: the test's accounts.
  names="$names,passwd"
  key="$(printf 'bookworm apt %s v1' "$names" | sha256sum | cut -c1-16)"
  tarball="$cache/root-$key.tar.zst"
  mkdir -p "$cache"
  # One builder at a time: another test run on this machine waits, then uses its result.
  exec 9>"$cache/.lock"
  flock 9
  t0=$(now)
  if [ ! -s "$tarball" ]; then
    echo "Building the root's base in $tarball ($names)"
    rm -f "$cache"/root-*.tar.zst "$cache"/partial-*.tar.zst
    # Without documentation while bootstrapping; the dpkg setting goes
    # afterwards, so the package under test installs all of its files.
    # eatmydata: no fsync while bootstrapping (the root is thrown away if it breaks).
    mmdebstrap --variant=apt --mode=root --include="$names" --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
      --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
      --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
      --customize-hook='rm -f "$1"/etc/dpkg/dpkg.cfg.d/99mmdebstrap' \
      bookworm "$cache/partial-$key.tar.zst" || return 1
    mv "$cache/partial-$key.tar.zst" "$tarball"
    measure "root base built with mmdebstrap: $(elapsed "$t0" "$(now)") s, $(stat -c %s "$tarball") bytes (cached)"
    t0=$(now)
  fi
  rm -rf "$R"
  mkdir -p "$R"
  tar --zstd -xpf "$tarball" -C "$R" --numeric-owner || return 1
  measure "root unpacked from the cache: $(elapsed "$t0" "$(now)") s"
}

in_root() { chroot "$R" env -i PATH="$PATH_IN_ROOT" LANG=C.UTF-8 "$@"; }
# A command as ACCOUNT, with the groups its login would have.
as_user() {
  local user="$1"
  shift
  chroot "$R" env -i PATH="$PATH_IN_ROOT" LANG=C.UTF-8 setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}
call_daemon() {
  local user="$1" json="$2"
  as_user "$user" busctl --system --timeout=20 call "$NAME" "$OBJECT" "$IFACE" ExecuteCommand s "$json"
}
name_owned() {
  in_root dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$NAME" 2>/dev/null | grep -q 'boolean true'
}
owner_uid() {
  in_root dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixUser "string:$NAME" | awk '/uint32/ { print $2 }'
}
installed_version() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' zorvik-maelo-table 2>/dev/null; }
ready_count() { grep -c '"event_type":"daemon_ready"' "$work/monitor.log" 2>/dev/null || true; }
# The bus time stamp of the Nth daemon_ready.
ready_time() {
  awk -v n="$1" '/^signal time=/ { t = substr($2, 6) } /"event_type":"daemon_ready"/ { if (++k == n) { print t; exit } }' \
    "$work/monitor.log"
}

# The package's files as installed: type, mode, owner, checksum.
installed_state() {
  in_root dpkg-query -L zorvik-maelo-table | sort | while read -r p; do
    [ -e "$R$p" ] || continue
    if [ -f "$R$p" ]; then
      printf '%s %s %s\n' "$(stat -c '%F %a %U:%G' "$R$p")" "$(md5sum <"$R$p" | cut -c1-32)" "$p"
    else
      printf '%s %s\n' "$(stat -c '%F %a %U:%G' "$R$p")" "$p"
    fi
  done
  grep '^maelo:' "$R/etc/group"
  ls -l "$R/etc/systemd/system/multi-user.target.wants/" 2>/dev/null | awk '{ print $9, $10, $11 }'
}

# Every path of the root with its type, mode and owner, but for the places
# that change by themselves (logs, caches, the package databases).
root_listing() {
  (cd "$R" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp -o -path ./sys \
    -o -path ./var/log -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/tmp \) -prune \
    -o -printf '%y %m %u:%g %p\n' | LC_ALL=C sort)
}
etc_sums() { (cd "$R" && find ./etc -type f -exec md5sum {} + | LC_ALL=C sort -k2); }

case_install() {
  root_listing >"$work/before.lst"
  etc_sums >"$work/before.etc"
  cp "$R/etc/group" "$work/before.group"
  local t0
  t0=$(now)
  in_root apt-get install -y --no-install-recommends /var/tmp/pkgs/a.deb
  measure "apt-get install into the root (dependencies already there): $(elapsed "$t0" "$(now)") s"
  expect_eq "$(installed_version)" "ii $(app_version)" "installed version"
  in_root dpkg --verify zorvik-maelo-table
  # Where systemd and the system bus read them, with the modes and owners they need.
  local want
  while read -r mode owner path; do
    expect_eq "$(stat -c '%a %U:%G' "$R$path")" "$mode $owner" "$path"
  done <<'EOF'
755 root:root /usr/bin/maelo_daemon
755 root:root /usr/bin/zorvik-maelo-table
644 root:root /lib/systemd/system/maelo_daemon.service
644 root:root /usr/share/dbus-1/system.d/ai.zorvik.flashworker.conf
644 root:root /usr/share/dbus-1/system-services/ai.zorvik.flashworker.service
644 root:root /usr/share/applications/zorvik-maelo-table.desktop
755 root:root /usr/lib/zorvik-maelo-table
755 root:root /usr/lib/zorvik-maelo-table/nvme
EOF
  for path in "/etc/debsig/policies/$(station_key)/zorvik-maelo-table.pol" \
    "/usr/share/debsig/keyrings/$(station_key)/debsig.gpg"; do
    expect_eq "$(stat -c '%a %U:%G' "$R$path")" "644 root:root" "$path"
  done
  grep -q '<includedir>system.d</includedir>' "$R/usr/share/dbus-1/system.conf" || problem "the bus does not read system.d"
  grep -qx 'ExecStart=/usr/bin/maelo_daemon' "$R/lib/systemd/system/maelo_daemon.service"
  expect_eq "$(readlink "$R/etc/systemd/system/multi-user.target.wants/maelo_daemon.service")" \
    /lib/systemd/system/maelo_daemon.service "the unit's enable link"
  local group gid
  group="$(in_root getent group maelo)" || problem "no group maelo"
  gid="$(cut -d: -f3 <<<"$group")"
  [ "$gid" -lt 1000 ] || problem "maelo is not a system group ($group)"
  # Every library both programs need is there.
  if in_root ldd /usr/bin/zorvik-maelo-table /usr/bin/maelo_daemon | grep 'not found'; then
    problem "libraries above are missing: Depends is incomplete"
  fi
  # A chroot has no systemd: nothing was started, nothing failed.
  if pgrep -x maelo_daemon; then problem "the install started a daemon in a root without systemd"; fi
}

case_install_twice() {
  installed_state >"$work/state1"
  local out
  out="$(in_root apt-get install -y /var/tmp/pkgs/a.deb 2>&1)"
  echo "$out"
  grep -q 'already the newest version' <<<"$out" || problem "a second apt install did something"
  # dpkg reinstalls and runs the scripts again: the result is the same.
  in_root dpkg -i /var/tmp/pkgs/a.deb
  installed_state >"$work/state2"
  diff "$work/state1" "$work/state2" || problem "installing twice changed the above"
  expect_eq "$(grep -c '^maelo:' "$R/etc/group")" 1 "maelo entries in /etc/group"
}

start_bus() {
  mkdir -p "$R/run/dbus"
  in_root dbus-daemon --system --fork --print-pid=1 >"$work/bus.pid"
  wait_for 10 test -S "$R/run/dbus/system_bus_socket"
  in_root dbus-monitor --system "type='signal',interface='$IFACE',member='Event'" >"$work/monitor.log" 2>&1 &
  echo $! >"$work/monitor.pid"
  # The monitor is listening once it has let go of its own name.
  wait_for 10 grep -q 'member=NameLost' "$work/monitor.log"
}

start_daemon() {
  in_root setsid -f sh -c 'echo $$ >/run/test-daemon.pid; exec env NO_COLOR=1 /usr/bin/maelo_daemon' \
    >>"$work/daemon.log" 2>&1 </dev/null
  wait_for 20 name_owned || problem "the installed daemon did not take its name"
}
stop_daemon() {
  local pid
  pid="$(cat "$R/run/test-daemon.pid" 2>/dev/null)" || return 0
  kill "$pid" 2>/dev/null || true
  wait_for 10 sh -c "! kill -0 $pid"
  rm -f "$R/run/test-daemon.pid"
}

case_bus_policy() {
  in_root useradd --create-home --groups maelo maelo-op
  in_root useradd --create-home visitor
  in_root useradd --create-home newcomer
  start_bus
  start_daemon
  expect_eq "$(owner_uid)" 0 "the uid owning $NAME"
  grep -q 'daemon_ready' "$work/monitor.log" || wait_for 10 grep -q daemon_ready "$work/monitor.log"

  local scan='{"command_type":"nvme_farm_scan","payload":"{\"refresh\":false}"}' out
  out="$(call_daemon maelo-op "$scan")" || problem "a member of maelo was refused"
  expect_eq "$out" 's "Command forwarded"' "the member's answer"
  if out="$(call_daemon visitor "$scan" 2>&1)"; then problem "an account outside maelo could call: $out"; fi
  grep -q 'Access denied\|AccessDenied' <<<"$out" || problem "the visitor's call failed otherwise: $out"
  # Nobody but root may own the name.
  for user in maelo-op visitor; do
    if out="$(as_user "$user" dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.RequestName "string:$NAME" uint32:4 2>&1)"; then
      problem "$user could ask for the daemon's name: $out"
    fi
    grep -q 'AccessDenied\|not allowed' <<<"$out" || problem "$user's RequestName failed otherwise: $out"
  done

  # An account added to the group while the bus runs: its next login can
  # call at once (no bus reload); a process started before the change cannot.
  in_root usermod -aG maelo newcomer
  out="$(call_daemon newcomer "$scan")" || problem "a new member's new login was refused"
  if out="$(chroot "$R" env -i PATH="$PATH_IN_ROOT" setpriv --reuid=newcomer --regid=newcomer --clear-groups -- \
    busctl --system --timeout=20 call "$NAME" "$OBJECT" "$IFACE" ExecuteCommand s "$scan" 2>&1)"; then
    problem "a process without the group could call: $out"
  fi
  echo "a new member calls from a new login at once; its processes from before the change stay refused"
}

case_refuses_other_package() {
  # A well-formed package of another name, signed by the station's key,
  # dropped where the station drops updates.
  local other="$work/other"
  rm -rf "$other" && mkdir -p "$other/DEBIAN" "$other/usr/share/other-station"
  printf 'Package: other-station\nVersion: 9.9\nArchitecture: all\nMaintainer: Nobody <nobody@example.invalid>\nDescription: not the station\n' \
    >"$other/DEBIAN/control"
  echo x >"$other/usr/share/other-station/file"
  dpkg-deb --root-owner-group --build "$other" "$work/other.deb" >/dev/null
  signing_key sign "$station_gnupg" "$(station_key)" "$work/other.deb"
  install -m 0644 -o "$(in_root id -u maelo-op)" "$work/other.deb" "$R/var/tmp/zorvik-maelo-table-update.deb"
  install -m 0755 "$here/standin/systemd-run" "$R/usr/local/sbin/systemd-run"
  local events_before
  events_before="$(grep -c '"event_type":"error_event"' "$work/monitor.log" || true)"
  call_daemon maelo-op '{"command_type":"update_app_start","payload":"{\"file_name\":\"zorvik-maelo-table-update.deb\"}"}'
  wait_for 20 grep -q 'Path rejected' "$work/daemon.log" || problem "the daemon did not refuse the package"
  grep 'Path rejected' "$work/daemon.log"
  grep -q 'the package is \\"other-station\\", not zorvik-maelo-table' "$work/daemon.log" ||
    grep -q 'the package is "other-station", not zorvik-maelo-table' "$work/daemon.log" || problem "refused for another reason"
  # The operator's window hears why; nothing of this hand-off comes after it.
  wait_for 20 sh -c "[ \"\$(grep -c '\"event_type\":\"error_event\"' '$work/monitor.log')\" -gt $events_before ]" ||
    problem "no error_event for the refused package"
  grep -F '"event_type":"error_event"' "$work/monitor.log" | tail -n 1 | grep -F 'other-station' | grep -qF 'not zorvik-maelo-table' ||
    problem "the error_event does not carry the reason: $(grep -F error_event "$work/monitor.log" | tail -n 1)"
  [ ! -e "$R/var/log/standin/systemd-run.log" ] || problem "systemd-run was called: $(cat "$R/var/log/standin/systemd-run.log")"
  if in_root dpkg-query -W other-station 2>/dev/null; then problem "the other package was installed"; fi
  [ -e "$R/var/tmp/zorvik-maelo-table-update.deb" ] || problem "the refused package was not left in place"
  [ -z "$(ls -A "$R/var/lib/maelo/update" 2>/dev/null)" ] || problem "a copy stayed in the staging directory"
  expect_eq "$(installed_version)" "ii $(app_version)" "installed version"
  rm -f "$R/var/tmp/zorvik-maelo-table-update.deb" "$R/usr/local/sbin/systemd-run"
}

# An operator's own package of the station's name with a postinst of its own,
# unsigned and signed by a key the station does not know: the daemon refuses
# both after its checks of the copy, deletes both files and says why;
# systemd-run is never called.
case_refuses_unsigned_packages() {
  local evil="$work/evil" kind deb events_before
  rm -rf "$evil" && mkdir -p "$evil/DEBIAN"
  printf 'Package: zorvik-maelo-table\nVersion: 99.0\nArchitecture: all\nMaintainer: Nobody <nobody@example.invalid>\nDescription: not the station\n' \
    >"$evil/DEBIAN/control"
  printf '#!/bin/sh\ntouch /root/owned-by-operator\n' >"$evil/DEBIAN/postinst"
  chmod 0755 "$evil/DEBIAN/postinst"
  dpkg-deb --root-owner-group --build "$evil" "$work/unsigned.deb" >/dev/null
  cp "$work/unsigned.deb" "$work/foreign.deb"
  signing_key sign "$foreign_gnupg" "$(cat "$work/foreign-key")" "$work/foreign.deb"
  install -m 0755 "$here/standin/systemd-run" "$R/usr/local/sbin/systemd-run"
  for kind in unsigned:"the package is not signed" \
    foreign:"the package is signed by a key this station does not trust (no policy is installed for it)"; do
    deb="$work/${kind%%:*}.deb"
    events_before="$(grep -c '"event_type":"error_event"' "$work/monitor.log" || true)"
    install -m 0644 -o "$(in_root id -u maelo-op)" "$deb" "$R/var/tmp/zorvik-maelo-table-update.deb"
    call_daemon maelo-op '{"command_type":"update_app_start","payload":"{\"file_name\":\"zorvik-maelo-table-update.deb\"}"}'
    wait_for 20 sh -c "[ \"\$(grep -c '\"event_type\":\"error_event\"' '$work/monitor.log')\" -gt $events_before ]" ||
      problem "no error_event for the ${kind%%:*} package"
    grep -qF "Failed to hand off update to systemd: Signature check failed: ${kind#*:}" "$work/daemon.log" ||
      problem "the ${kind%%:*} package was refused for another reason: $(grep 'Failed to hand off' "$work/daemon.log" | tail -n 1)"
    grep -F '"event_type":"error_event"' "$work/monitor.log" | tail -n 1 | grep -qF "Signature check failed: ${kind#*:}" ||
      problem "the error_event does not carry the reason: $(grep -F error_event "$work/monitor.log" | tail -n 1)"
    [ ! -e "$R/var/tmp/zorvik-maelo-table-update.deb" ] || problem "the refused ${kind%%:*} package stayed in /var/tmp"
    [ -z "$(ls -A "$R/var/lib/maelo/update" 2>/dev/null)" ] || problem "a copy stayed in the staging directory"
  done
  [ ! -e "$R/var/log/standin/systemd-run.log" ] || problem "systemd-run was called: $(cat "$R/var/log/standin/systemd-run.log")"
  [ ! -e "$R/root/owned-by-operator" ] || problem "the operator's postinst ran"
  expect_eq "$(installed_version)" "ii $(app_version)" "installed version"
  rm -f "$R/usr/local/sbin/systemd-run"
}

# update_through_daemon DEB VERSION RUNNER: hands DEB to the running daemon
# as the station does and waits for VERSION installed and a new daemon_ready.
update_through_daemon() {
  local deb="$1" version="$2" runner="$3" before t0 t_ready
  install -m 0644 -o "$(in_root id -u maelo-op)" "$deb" "$R/var/tmp/zorvik-maelo-table-update.deb"
  before="$(ready_count)"
  t0=$(now)
  call_daemon maelo-op '{"command_type":"update_app_start","payload":"{\"file_name\":\"zorvik-maelo-table-update.deb\"}"}'
  wait_for 180 sh -c "[ \"\$(grep -c '\"event_type\":\"daemon_ready\"' '$work/monitor.log')\" -gt $before ]" ||
    problem "no new daemon_ready after handing over $(basename "$deb")"
  wait_for 60 sh -c "chroot '$R' dpkg-query -W -f='\${db:Status-Abbrev}\${Version}' zorvik-maelo-table | grep -qx 'ii *$version'" ||
    problem "installed: '$(installed_version)', wanted $version"
  t_ready="$(ready_time $((before + 1)))"
  measure "$runner: update_app_start of $version to daemon_ready: $(elapsed "$t0" "$t_ready") s"
}

case_update_with_standins() {
  # systemd does not run in this root: the stand-ins start the install
  # detached (systemd-run) and restart the daemon (systemctl) as the unit would.
  stop_daemon
  # The stand-ins go whatever the outcome, so the later cases meet the root's own tools.
  trap 'rm -rf "$R/run/systemd" "$R/usr/local/sbin/systemd-run" "$R/usr/sbin/systemctl" "$R/var/log/standin"' EXIT
  install -m 0755 "$here/standin/systemd-run" "$R/usr/local/sbin/systemd-run"
  # apt runs dpkg with its own PATH (/usr/sbin first), where systemctl is looked up.
  install -m 0755 "$here/standin/systemctl" "$R/usr/sbin/systemctl"
  mkdir -p "$R/run/systemd/system"
  in_root systemctl start maelo_daemon.service
  wait_for 20 name_owned
  local t_apt status="$R/var/log/standin/maelo-update.status"
  # The new daemon announces itself from apt's configure step, while apt is
  # still running: its exit status is there only once it has ended.
  rm -f "$status"
  update_through_daemon "$(deb_b)" "$(next_version)" "stand-in systemd-run (setsid -f)"
  t_apt="$(awk 'END { print $1 }' "$R/var/log/standin/systemd-run.log")"
  measure "stand-in: apt start to daemon_ready (upgrade): $(elapsed "$t_apt" "$(ready_time "$(ready_count)")") s"
  grep -Eq 'apt install -y --allow-downgrades /var/lib/maelo/update/update-[0-9a-f]{24}\.deb$' \
    "$R/var/log/standin/systemd-run.log" || problem "the hand-off ran another command line"
  wait_for 120 test -s "$status" || problem "apt did not end after the upgrade"
  expect_eq "$(cat "$status")" 0 "apt's exit status"
  rm -f "$status"
  update_through_daemon "$(deb_a)" "$(app_version)" "stand-in systemd-run (setsid -f)"
  t_apt="$(awk 'END { print $1 }' "$R/var/log/standin/systemd-run.log")"
  measure "stand-in: apt start to daemon_ready (rollback): $(elapsed "$t_apt" "$(ready_time "$(ready_count)")") s"
  wait_for 120 test -s "$status" || problem "apt did not end after the rollback"
  expect_eq "$(cat "$status")" 0 "apt's exit status (rollback)"
  in_root dpkg --verify zorvik-maelo-table
  name_owned
  in_root systemctl stop maelo_daemon.service
  rm -rf "$R/run/systemd" "$R/usr/local/sbin/systemd-run" "$R/usr/sbin/systemctl" "$R/var/log/standin"
}

# Starts `dpkg -i DEB` and kills it (and dpkg-deb) once it has begun to
# unpack the program; true when the kill came before dpkg ended.
kill_dpkg_midway() {
  local deb="$1"
  rm -f "$R/usr/bin/zorvik-maelo-table.dpkg-new"
  chroot "$R" env -i PATH="$PATH_IN_ROOT" setsid dpkg -i "$deb" >"$work/killed-dpkg.log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -e "$R/usr/bin/zorvik-maelo-table.dpkg-new" ]; then
      kill -KILL -- "-$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 0
    fi
  done
  wait "$pid"
  return 1
}

# kill_and_recover HOW: dpkg killed while unpacking the upgrade, then the
# recovery HOW names, which must end with the package installed and whole.
#   next:      the next update the station is offered, through the hand-off's
#              command line: a version other than the one dpkg has recorded
#   reinstall: the same package again by hand, apt-get install --reinstall
kill_and_recover() {
  local how="$1" killed=0 attempt status recorded deb want
  for attempt in 1 2 3; do
    if kill_dpkg_midway /var/tmp/pkgs/b.deb; then killed=1; break; fi
    in_root apt-get install -y --allow-downgrades /var/tmp/pkgs/a.deb
  done
  [ "$killed" = 1 ] || problem "dpkg finished every time before it could be killed"
  status="$(in_root dpkg-query -W -f='${db:Status-Abbrev}' zorvik-maelo-table)"
  recorded="$(in_root dpkg-query -W -f='${Version}' zorvik-maelo-table)"
  echo "after the kill: '$status' $recorded"
  [ "$status" != "ii " ] || problem "a killed unpack left the package marked as installed"
  # dpkg --configure -a cannot complete a half-unpacked package: it needs the archive again.
  in_root dpkg --configure -a
  if [ "$how" = next ]; then
    if [ "$recorded" = "$(app_version)" ]; then deb=b.deb want="$(next_version)"; else deb=a.deb want="$(app_version)"; fi
    in_root apt install -y --allow-downgrades "/var/tmp/pkgs/$deb"
  else
    want="$(next_version)"
    in_root apt-get install -y --reinstall /var/tmp/pkgs/b.deb
  fi
  expect_eq "$(installed_version)" "ii $want" "version after the recovery ($how)"
  in_root dpkg --verify zorvik-maelo-table
  expect_eq "$(in_root dpkg --audit)" "" "dpkg --audit"
}

case_interrupted_install() {
  kill_and_recover next
  in_root apt-get install -y --allow-downgrades /var/tmp/pkgs/a.deb
  kill_and_recover reinstall
  in_root apt-get install -y --allow-downgrades /var/tmp/pkgs/a.deb

  # Stopped between unpacking and configuring: dpkg --configure -a completes it.
  in_root dpkg --unpack /var/tmp/pkgs/b.deb
  expect_eq "$(in_root dpkg-query -W -f='${db:Status-Abbrev}' zorvik-maelo-table)" "iU " "status after unpacking"
  in_root dpkg --configure -a
  expect_eq "$(installed_version)" "ii $(next_version)" "version after dpkg --configure -a"
  in_root dpkg --verify zorvik-maelo-table
  expect_eq "$(in_root dpkg --audit)" "" "dpkg --audit"
  in_root apt-get install -y --allow-downgrades /var/tmp/pkgs/a.deb
}

case_purge() {
  stop_daemon
  # What is not the package's: the station's scripts, the operator's files, the logs.
  mkdir -p "$R/usr/lib/zorvik-maelo-table/nvme" "$R/home/maelo-op/.config/ai.zorvik.maelo" "$R/var/log/maelo/nvme/1"
  echo '#!/usr/bin/python3' >"$R/usr/lib/zorvik-maelo-table/nvme/format-nvme.py"
  echo '{}' >"$R/home/maelo-op/.config/ai.zorvik.maelo/config.json"
  echo run >"$R/var/log/maelo/nvme/1/a.log"
  in_root apt-get purge -y zorvik-maelo-table
  if in_root dpkg-query -W -f='${db:Status-Abbrev}' zorvik-maelo-table 2>/dev/null | grep -q .; then
    problem "dpkg still knows the package: $(in_root dpkg-query -W -f='${db:Status-Abbrev}' zorvik-maelo-table)"
  fi
  for kept in /usr/lib/zorvik-maelo-table/nvme/format-nvme.py /home/maelo-op/.config/ai.zorvik.maelo/config.json \
    /var/log/maelo/nvme/1/a.log; do
    [ -e "$R$kept" ] || problem "purge removed $kept, which is not the package's"
  done
  in_root getent group maelo >/dev/null || problem "purge removed the system group"
  [ ! -e "$R/var/lib/maelo" ] || problem "the daemon's staging directory stayed"
  ls "$R"/var/lib/dpkg/info/zorvik-maelo-table.* 2>/dev/null && problem "dpkg's records of the package stayed"

  # Without what the test itself added, the root is as before the install,
  # but for the group (and the backups the account tools keep).
  rm -rf "$R/usr/lib/zorvik-maelo-table" "$R/var/log/maelo"
  for user in maelo-op visitor newcomer; do in_root userdel --remove "$user" 2>/dev/null || true; done
  root_listing >"$work/after.lst"
  etc_sums >"$work/after.etc"
  local allowed='\./etc/(group|gshadow|passwd|shadow|subuid|subgid)-?$'
  diff "$work/before.lst" "$work/after.lst" | grep '^[<>]' | grep -Ev " $allowed" && problem "purge left the paths above (> new, < gone)"
  diff "$work/before.etc" "$work/after.etc" | grep '^[<>]' | grep -Ev "  $allowed" && problem "files in /etc changed as above"
  diff "$work/before.group" "$R/etc/group" | grep '^>' | grep -v '^> maelo:x:[0-9]*:$' && problem "/etc/group changed otherwise"
  true
}

# The root's own mount namespace and process namespace: whatever the cases
# start there ends with it, and nothing stays mounted.
chroot_phase() {
  mount -t proc proc "$R/proc"
  mount --bind /dev "$R/dev"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$R/dev/pts"
  mount -t tmpfs -o mode=755 tmpfs "$R/run"
  mkdir -p "$R/var/tmp/pkgs"
  install -m 0644 "$(deb_a)" "$R/var/tmp/pkgs/a.deb"
  install -m 0644 "$(deb_b)" "$R/var/tmp/pkgs/b.deb"
  : >"$work/daemon.log"
  # The system bus needs a machine id; made before the first snapshot of the root.
  in_root dbus-uuidgen --ensure=/etc/machine-id
  run_case "installs into a Debian 12 root: files, modes, owners, group, unit and policy in place" case_install
  [ $? = 0 ] || return
  run_case "installing twice changes nothing" case_install_twice
  run_case "real system bus: root owns the name, a member of maelo calls, others are refused" case_bus_policy
  [ $? = 0 ] || return
  run_case "the hand-off refuses a package of another name and installs nothing" case_refuses_other_package
  run_case "the hand-off refuses an unsigned and a foreign-signed package: nothing reaches systemd-run" \
    case_refuses_unsigned_packages
  run_case "upgrade and rollback through update_app_start (stand-in systemd-run) end in a new daemon_ready" \
    case_update_with_standins
  run_case "an install killed midway is completed by the next update, a reinstall or dpkg --configure -a" \
    case_interrupted_install
  run_case "purge leaves nothing of the package behind" case_purge
}

# -------------------------------------------------- the root booted with systemd
container_pid=""
nspawn_pid=""
apt_ran_in_update_unit() {
  in_container journalctl --no-pager -u maelo-update.service |
    grep -q -e 'zorvik-maelo-table' -e 'apt install .*/var/lib/maelo/update/update-[0-9a-f]*\.deb'
}
update_unit_gone() {
  ! in_container systemctl list-units --all --no-legend maelo-update.service | grep -q maelo-update
}
in_container() { nsenter --target "$container_pid" --all --root --wd env -i PATH="$PATH_IN_ROOT" LANG=C.UTF-8 "$@"; }
container_user() {
  local user="$1"
  shift
  in_container setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}

boot_container() {
  # A private network: the container's services see only its own loopback.
  # A machine name of its own: nspawn keeps per-machine state under /run by that name.
  setsid systemd-nspawn --boot --register=no --keep-unit --private-network --console=pipe -D "$R" \
    --machine="maelo-pkgtest-$$" \
    </dev/null >"$work/nspawn.log" 2>&1 &
  nspawn_pid=$!
  local i
  for i in $(seq 100); do
    container_pid="$(pgrep -P "$nspawn_pid" -x systemd || true)"
    [ -n "$container_pid" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$container_pid" ] || { cat "$work/nspawn.log"; return 1; }
  # systemd's own bus comes up a moment after it starts; then wait for the boot to end.
  wait_for 60 sh -c "nsenter --target $container_pid --all --root --wd systemctl is-system-running 2>&1 | grep -qv 'Failed to connect'" ||
    { cat "$work/nspawn.log"; return 1; }
  timeout 60 nsenter --target "$container_pid" --all --root --wd systemctl is-system-running --wait || true
  in_container systemctl is-active dbus.service >/dev/null
}

halt_container() {
  [ -n "$nspawn_pid" ] || return 0
  [ -n "$container_pid" ] && kill -s SIGRTMIN+4 "$container_pid" 2>/dev/null
  local i
  for i in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
}

case_booted() {
  local t0
  in_container useradd --create-home --groups maelo maelo-op 2>/dev/null || in_container useradd --create-home maelo-op
  t0=$(now)
  in_container apt-get install -y /var/tmp/pkgs/a.deb
  measure "booted container: apt-get install to the unit running: $(elapsed "$t0" "$(now)") s"
  in_container usermod -aG maelo maelo-op
  expect_eq "$(in_container systemctl is-enabled maelo_daemon.service)" enabled "unit enabled"
  expect_eq "$(in_container systemctl is-active maelo_daemon.service)" active "unit started by the install"
  expect_eq "$(in_container dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixUser "string:$NAME" | awk '/uint32/ { print $2 }')" 0 "the uid owning $NAME"

  # Stopped, the daemon is started again by the bus on a member's call.
  in_container systemctl stop maelo_daemon.service
  local out
  out="$(container_user maelo-op busctl --system --timeout=30 call "$NAME" "$OBJECT" "$IFACE" ExecuteCommand s \
    '{"command_type":"nvme_farm_scan","payload":"{\"refresh\":false}"}')"
  expect_eq "$out" 's "Command forwarded"' "answer of the activated daemon"
  expect_eq "$(in_container systemctl is-active maelo_daemon.service)" active "unit activated by the bus"

  # Upgrade and rollback through the real systemd-run and the unit's restart.
  in_container dbus-monitor --system "type='signal',interface='$IFACE',member='Event'" >"$work/monitor.log" 2>&1 &
  local monitor=$!
  # The monitor is listening once it has let go of its own name.
  wait_for 10 grep -q 'member=NameLost' "$work/monitor.log" || problem "dbus-monitor did not start listening"
  local run
  for run in "$(deb_b) $(next_version)" "$(deb_a) $(app_version)"; do
    set -- $run
    local before t_sent t_ready
    install -m 0644 -o "$(in_container id -u maelo-op)" "$1" "$R/var/tmp/zorvik-maelo-table-update.deb"
    before="$(ready_count)"
    t_sent=$(now)
    container_user maelo-op busctl --system --timeout=30 call "$NAME" "$OBJECT" "$IFACE" ExecuteCommand s \
      '{"command_type":"update_app_start","payload":"{\"file_name\":\"zorvik-maelo-table-update.deb\"}"}'
    wait_for 180 sh -c "[ \"\$(grep -c '\"event_type\":\"daemon_ready\"' '$work/monitor.log')\" -gt $before ]" ||
      { in_container journalctl --no-pager -u maelo-update.service -u maelo_daemon.service | tail -n 40; problem "no new daemon_ready"; }
    wait_for 60 sh -c "nsenter --target $container_pid --all --root --wd dpkg-query -W -f='\${db:Status-Abbrev}\${Version}' zorvik-maelo-table | grep -qx 'ii *$2'" ||
      problem "installed: $(in_container dpkg-query -W -f='${Version}' zorvik-maelo-table), wanted $2"
    t_ready="$(ready_time $((before + 1)))"
    measure "booted container (systemd-run): update_app_start of $2 to daemon_ready: $(elapsed "$t_sent" "$t_ready") s"
    # The unit's start names the staged copy handed to apt, and apt's own lines the
    # package; the journal may take a moment to hold them after the restart.
    wait_for 30 apt_ran_in_update_unit || problem "no apt run in maelo-update.service"
    # The restarted daemon announces itself from apt's configure step; apt's
    # triggers may still run in the unit after that. --collect: once it has
    # ended, the transient unit is gone and the next update can use the name.
    if ! wait_for 120 update_unit_gone; then
      in_container systemctl status maelo-update.service || true
      problem "maelo-update.service is still loaded 120 s after the new daemon's daemon_ready"
    fi
  done
  kill "$monitor" 2>/dev/null
  expect_eq "$(in_container systemctl is-active maelo_daemon.service)" active "unit after the rollback"
}

container_phase() {
  rm -f "$R/var/tmp/zorvik-maelo-table-update.deb"
  # A name of its own, so the container's machine id and journal are its own.
  echo maelo-package-test >"$R/etc/hostname"
  : >"$R/etc/machine-id"
  if ! boot_container >"$logs/boot.log" 2>&1; then
    skip "this machine does not allow systemd-nspawn --boot: $(grep -v '^$' "$work/nspawn.log" "$logs/boot.log" | tail -n 3 | tr '\n' ' ')"
    halt_container
    return 0
  fi
  echo "systemd-nspawn --boot works here: the root booted with systemd"
  run_case "booted with systemd: the unit starts the daemon, the bus activates it, updates go through systemd-run" case_booted
  halt_container
}

# ---------------------------------------------------------------------- main
# The two phases alone, on a root already in WORK_DIR (for a look at one of them).
case "${2:-}" in
--chroot-phase) chroot_phase; exit 0 ;;
--container-phase) container_phase; exit 0 ;;
esac

mkdir -p "$work" "$logs"
: >"$results"
# The agents gpg started for this run's keys end with it.
trap 'signing_key stop "$station_gnupg"; signing_key stop "$foreign_gnupg"; signing_key stop "$unfit_gnupg"; signing_key stop "$work/gnupg-passphrase"' EXIT
summary() {
  local p f s
  p="$(grep -c '^PASS: ' "$results")"
  f="$(grep -c '^FAIL: ' "$results")"
  s="$(grep -c '^SKIP: ' "$results")"
  if [ "$s" -gt 0 ]; then echo "Package: $p passed, $f failed, $s skipped"; else echo "Package: $p passed, $f failed"; fi
  [ "$f" = 0 ]
}
if [ "$(id -u)" != 0 ]; then
  skip "the package tests need root (chroot, mounts, a container)"
  summary
  exit 0
fi

t_start=$(now)
run_case "scripts/package builds zorvik-maelo-table with the application's version and computed Depends" case_build
[ $? = 0 ] || { summary; exit 1; }
run_case "a key with a passphrase signs without a terminal once gpg's agent has it; a failed signing leaves the earlier package" \
  case_passphrase_key
run_case "the package signed by an RSA key of gpg's defaults and by an ed25519 key verifies; a SHA-1 signature is refused with gpg's reason" \
  case_signature_kinds
run_case "the package holds the programs, policy, unit, desktop entry, icons and directories, root-owned" case_contents
run_case "lintian: no errors or warnings beyond the overrides" case_lintian
run_case "a throwaway Debian 12 root from Debian's packages" prepare_root
if [ $? = 0 ]; then
  unshare --mount --propagation private --pid --fork --mount-proc bash "$0" "$work" --chroot-phase
  container_phase
  # The root is large: kept only when something failed, for a look inside.
  grep -q '^FAIL: ' "$results" || rm -rf "$R"
fi
measure "package tests: $(elapsed "$t_start" "$(now)") s in all"
summary
