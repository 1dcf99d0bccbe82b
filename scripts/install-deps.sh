#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks: for building the
# programs (with the zlib, libbz2, liblzma and libzstd the decoder of
# compressed inputs reads through); with --test, also for the tests
# (GoogleTest, locales, Open MPI, clang's libFuzzer, the packaging tools and
# lintian, the fortunes the word-rule tests count, the gzip, bzip2, xz and
# zstd tools that make the decoder's test files); with --bench, for the benchmarks
# (libarchive for the decoder's comparison). Needs root to install;
# otherwise names what is missing.
set -euo pipefail
packages=(cmake g++ make ccache grep coreutils pkgconf libcairo2-dev nlohmann-json3-dev help2man
          fonts-dejavu-core zlib1g-dev libbz2-dev liblzma-dev libzstd-dev)
case "${1:-}" in
  --test) packages+=(libgtest-dev locales sed dpkg-dev binutils file man-db openmpi-bin
                     libopenmpi-dev iproute2 util-linux clang libclang-rt-14-dev fortunes-ru
                     fortunes-pl fortunes-cs gzip bzip2 xz-utils zstd lintian) ;;
  --bench) packages+=(locales bible-kjv time hyperfine mawk libbenchmark-dev openmpi-bin
                      libopenmpi-dev fortunes-ru libarchive-dev gzip bzip2 xz-utils zstd) ;;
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
