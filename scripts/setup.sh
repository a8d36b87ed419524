#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  build-essential cmake pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libssh-dev libssl-dev libcurl4-openssl-dev libargon2-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libicu-dev uuid-dev
  libsecret-1-dev libbrotli-dev libgtest-dev libgmock-dev googletest
  # run time
  fontconfig fonts-noto-color-emoji xdg-utils libarchive-tools
  # tests
  xvfb xauth dbus dbus-x11 webkit2gtk-driver gnome-keyring
  openssh-server openssh-client python3 python3-pyftpdlib python3-openssl vsftpd openssl curl
  clang libclang-rt-14-dev chromium putty-tools bubblewrap
  # a drag from outside the window: a GTK drag source and the pointer moved by XTest
  python3-gi gir1.2-gtk-3.0 xdotool
  # remote shell tools on the test server: archivers
  zip unzip bzip2 xz-utils p7zip-full
  # benchmarks (a delaying link between network namespaces; the FTP client compared with)
  vde2 lftp rsync
)

# Node.js 20 with npm: the machine's own when present, else Debian's.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# pure-ftpd conflicts with vsftpd as a package: unpack it beside the tree instead.
if [ ! -x third_party_bin/pure-ftpd/usr/sbin/pure-ftpd ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download pure-ftpd >/dev/null 2>&1) || { $SUDO apt-get update && (cd "$tmp" && apt-get download pure-ftpd); }
  mkdir -p third_party_bin/pure-ftpd
  dpkg -x "$tmp"/pure-ftpd_*.deb third_party_bin/pure-ftpd
  rm -rf "$tmp"
fi

# ProFTPD with its TLS module, also unpacked: installing it would remove vsftpd.
if [ ! -x third_party_bin/proftpd/usr/sbin/proftpd ]; then
  tmp=$(mktemp -d)
  pkgs="proftpd-core proftpd-mod-crypto libhiredis0.14 libmemcached11 libmemcachedutil2 libhashkit2"
  (cd "$tmp" && apt-get download $pkgs >/dev/null 2>&1) || { $SUDO apt-get update && (cd "$tmp" && apt-get download $pkgs); }
  mkdir -p third_party_bin/proftpd
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" third_party_bin/proftpd; done
  rm -rf "$tmp"
fi

# Non-root user for permission tests (CI runs as root).
if [ "$(id -u)" -eq 0 ] && ! id tarnvale-test >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh tarnvale-test
fi

# Front-end packages: installed again only when the lock file, the package list or Node changed
# since the last install (a stamp of them lives inside node_modules, which npm ci replaces whole).
if [ -f ui/package.json ]; then
  stamp=ui/node_modules/.tarnvale-install-stamp
  want=$( (cat ui/package.json ui/package-lock.json 2>/dev/null; node --version) | sha256sum | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd ui && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    echo "$want" > "$stamp"
  fi
fi
