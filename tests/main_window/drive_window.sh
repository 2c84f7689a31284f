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

fail() { echo "drive_window: $*" >&2; exit 1; }
step() { [[ -z ${DRIVE_TRACE:-} ]] || echo "$(date +%T.%N | cut -c1-12) $*" >&2; }

# Waits up to 10 s for a visible window whose title is exactly $1.
wait_window() {
    local id
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
        [[ -n $id ]] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
wait_gone() {  # title [tenths of a second]
    for _ in $(seq "${2:-100}"); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}

# Centre of a control, in pixels from the window's top-left corner; the
# controls' places and sizes are the design's twips / 15.
click_at() {  # window x y
    xdotool mousemove --sync --window "$1" "$2" "$3" click 1
}

# Types a full path into a file dialog's name box and confirms it.
answer_dialog() {  # dialog-title path
    local dialog
    dialog=$(wait_window "$1") || fail "no \"$1\" dialog"
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    sleep 0.3
    step "typing into $1"
    xdotool type --delay 2 "$2"
    sleep 0.2
    # The first Return may only close the name box's completion list.
    for _ in 1 2 3; do
        step "Return in $1"
        xdotool key Return || true
        wait_gone "$1" 15 && return 0
    done
    fail "the \"$1\" dialog did not take $2"
}

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

win=$(wait_window "$title") || fail "the window did not appear"
sleep 0.3

click_at "$win" 231 17     # cmdOpen: 3165, 120, 598 x 285
answer_dialog "Open" "$input"
click_at "$win" 231 41     # cmdSave: 3165, 480, 598 x 285
answer_dialog "Save As" "$output"
if [[ $mode == in-order ]]; then
    click_at "$win" 190 73 # chkAlpha: 2460, 975, 1183 x 247 (ticked at start)
fi
click_at "$win" 129 163    # cmdRemDupes: 120, 2265, 3640 x 364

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
