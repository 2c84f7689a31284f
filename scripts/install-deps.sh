#!/usr/bin/env bash
# Installs what building, testing and running need, from Debian's packages.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    qt6-base-dev libgl-dev          # Qt 6 Widgets and Qt Test
    libxcb1-dev                     # the window's hints to an X11 window manager
    libxxhash-dev                   # the command line engines' line hash (XXH3)
    libutf8proc-dev                 # case folding and mapping of UTF-8 lines (-i, --lower, --upper)
    libisal-dev libbz2-dev liblzma-dev libzstd-dev liblz4-dev libarchive-dev  # compressed inputs
    gzip bzip2 xz-utils zstd lz4 zip p7zip-full pigz  # compressed test fixtures; benchmarks
    zlib1g-dev libdeflate-dev       # the decoders raced in bench/decode_throughput
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang clang-format clang-tidy libclang-rt-14-dev   # libFuzzer, sanitizers, style
    fonts-wine fonts-liberation2    # look-alikes of the window's fonts
    adwaita-qt6                     # a dark desktop theme for the window tests and pictures
    xvfb xauth xdotool x11-utils imagemagick  # the real-window tests and the screenshot
    python3 mawk time hyperfine     # benchmarks against peer tools
    strace                          # fault injection; holding a run in one phase
    groff-base bash-completion zsh  # the man page and shell completion tests
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
