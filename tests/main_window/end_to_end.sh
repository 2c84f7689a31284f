#!/usr/bin/env bash
# The real program in a real X server (Xvfb): both runs chosen through the
# real file dialogs with the mouse and the keyboard, outputs checked byte
# for byte. Exits 77 (skipped) where xvfb-run or xdotool is missing.
set -euo pipefail

program=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in xvfb-run xdotool; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pear\r\napple\r\npear\r\nApple\r\nfig\r\napple' >"$work/words.txt"

run() {  # mode output
    xvfb-run -a -s "-screen 0 800x600x24" \
        env -u QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME= LC_ALL=C.UTF-8 \
        "$here/drive_window.sh" "$program" "$work/words.txt" "$2" "$1"
}

check() {  # file expected-bytes
    local expected
    expected=$(printf "$2" | od -An -c)
    if [[ $(od -An -c <"$1") != "$expected" ]]; then
        echo "unexpected contents of $1:"; od -c "$1"; echo "expected:"; printf "$2" | od -c
        exit 1
    fi
}

run sorted "$work/sorted.txt"
check "$work/sorted.txt" 'Apple\r\napple\r\nfig\r\npear\r\n'
run in-order "$work/in-order.txt"
check "$work/in-order.txt" 'pear\r\napple\r\nApple\r\nfig\r\n'
# The input is never touched.
check "$work/words.txt" 'pear\r\napple\r\npear\r\nApple\r\nfig\r\napple'
echo "end-to-end: both runs through the real window wrote the expected files"
