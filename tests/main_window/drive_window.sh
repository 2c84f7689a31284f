#!/usr/bin/env bash
# Drives the window program as a person would, on the X display in $DISPLAY:
# "Open" and the real open dialog, "Save" and the real save dialog, the
# "Alphabetize" box, then "Remove Duplicates!".
#
#   drive_window.sh PROGRAM INPUT OUTPUT sorted|in-order [SCREENSHOT.png]
#
# Waits for the output file, saves a picture of the window when asked, then
# closes the window. Exits non-zero when a step does not happen.
set -euo pipefail

program=$1 input=$2 output=$3 mode=$4 picture=${5:-}
title='Brisk Duplicate Remover'

# shellcheck source=x11_helpers.sh
source "$(dirname "$0")/x11_helpers.sh"

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

win=$(wait_window "$title") || fail "the window did not appear"
sleep 0.3

choose_file "$win" "${at_open[@]}" "Open" "$input"
choose_file "$win" "${at_save[@]}" "Save As" "$output"
if [[ $mode == in-order ]]; then
    click_at "$win" "${at_alpha[@]}" # ticked at start
fi
click_at "$win" "${at_remdupes[@]}"

for _ in $(seq 100); do
    [[ -e $output ]] && break
    sleep 0.1
done
[[ -e $output ]] || fail "no output file after the run"
sleep 0.5

if [[ -n $picture ]]; then
    import -window "$win" "$picture"
fi
# Without a window manager there is no title bar to close it with.
kill "$pid"
wait "$pid" 2>/dev/null || true
trap - EXIT
