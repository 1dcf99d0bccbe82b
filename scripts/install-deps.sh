#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks for building (and, with
# --test, for testing; with --bench, for the benchmark). Needs root to install; otherwise names what is missing.
set -euo pipefail
packages=(cmake g++ make grep coreutils)
case "${1:-}" in
  --test) packages+=(libgtest-dev locales sed) ;;
  --bench) packages+=(locales bible-kjv time) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
