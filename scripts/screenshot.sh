#!/usr/bin/env bash
# Saves a picture of the window after a run: the program in Xvfb, an input
# and an output chosen through its file dialogs, duplicates removed.
#
#   scripts/screenshot.sh BUILD-DIR OUTPUT.png [SCALE [STYLE]]
#
# SCALE is a whole device pixel ratio (QT_SCALE_FACTOR, default 1); STYLE a
# Qt style to run the program in (QT_STYLE_OVERRIDE), for instance
# Adwaita-Dark from Debian's adwaita-qt6 for a dark desktop theme.
set -euo pipefail

usage='usage: screenshot.sh BUILD-DIR OUTPUT.png [SCALE [STYLE]]'
build=${1:?$usage}
picture=${2:?$usage}
scale=${3:-1}
style=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)
program=$build/app/brisk-duplicate-remover
[[ -x $program ]] || { echo "screenshot: build the program first ($program)" >&2; exit 1; }
for tool in xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (make deps)" >&2; exit 1; }
done
[[ $scale =~ ^[1-9]$ ]] || { echo "screenshot: SCALE is a whole number from 1 to 9" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 12 000 lines, 5 000 of them distinct.
awk 'BEGIN { for (i = 0; i < 12000; i++) printf "word%05d\r\n", (i * 7919) % 5000 }' >"$work/words.txt"
mkdir -p "$(dirname "$picture")"
xvfb-run -a -s "-screen 0 1024x768x24" \
    env -u QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME= LC_ALL=C.UTF-8 QT_SCALE_FACTOR="$scale" \
    ${style:+QT_STYLE_OVERRIDE="$style"} \
    "$root/tests/main_window/drive_window.sh" "$program" "$work/words.txt" "$work/unique.txt" \
    sorted "$work/window.png"
cp "$work/window.png" "$picture"
echo "screenshot: $picture"
