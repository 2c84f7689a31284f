# Helpers for driving the window program on the X display in $DISPLAY with
# xdotool; sourced by drive_window.sh and x11_window.sh.

fail() { echo "${0##*/}: $*" >&2; exit 1; }
step() { [[ -z ${DRIVE_TRACE:-} ]] || echo "$(date +%T.%N | cut -c1-12) $*" >&2; }

# Waits (10 s, or $2 tenths of a second) for a visible window whose title is
# exactly $1 and prints its id.
wait_window() {  # title [tenths of a second]
    local id
    for _ in $(seq "${2:-100}"); do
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
# True when a window titled exactly $1 is visible now.
window_shown() {  # title
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1
}

# Clicks at a place in pixels from the window's top-left corner; the
# controls' places and sizes are the design's twips / 15, times the device
# pixel ratio when the program runs with QT_SCALE_FACTOR (a whole number).
click_at() {  # window x y
    local scale=${QT_SCALE_FACTOR:-1}
    xdotool mousemove --sync --window "$1" $(($2 * scale)) $(($3 * scale)) click 1
}

# Clicks a button that opens the file dialog titled $4, types a full path
# into the dialog's name box and confirms it. A click that comes while the
# window still counts as blocked by the dialog before is lost, so the click
# is repeated until the dialog shows.
choose_file() {  # window x y dialog-title path
    local dialog=
    for _ in 1 2 3 4 5; do
        click_at "$1" "$2" "$3"
        dialog=$(wait_window "$4" 20) && break
    done
    [[ -n $dialog ]] || fail "no \"$4\" dialog"
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    sleep 0.3
    step "typing into $4"
    xdotool type --delay 2 "$5"
    sleep 0.2
    # The first Return may only close the name box's completion list.
    for _ in 1 2 3; do
        step "Return in $4"
        xdotool key Return || true
        if wait_gone "$4" 15; then
            sleep 0.5
            return 0
        fi
    done
    fail "the \"$4\" dialog did not take $5"
}

# Centres of the controls, from their design places and sizes.
at_open=(231 17)       # cmdOpen: 3165, 120, 598 x 285
at_save=(231 41)       # cmdSave: 3165, 480, 598 x 285
at_alpha=(190 73)      # chkAlpha: 2460, 975, 1183 x 247
at_remdupes=(129 163)  # cmdRemDupes: 120, 2265, 3640 x 364
