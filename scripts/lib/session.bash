# shellcheck shell=bash
# A private desktop session for Keyhaven: a D-Bus session bus of its own, an
# unlocked GNOME Keyring on it, and optionally an Xvfb display. Sourced by
# scripts/run (the self-contained session) and tests/fixture/session.sh (the
# test fixture).
#
# Both build the same tree of processes:
#
#   tini -s -g                        subreaper: every orphan below lands here
#    └─ supervising stage             owns the session, sweeps it at the end
#        ├─ setsid Xvfb -displayfd    (optional)
#        └─ setsid dbus-run-session --config-file <bus.conf>
#            ├─ dbus-daemon
#            └─ inner stage           unlocks the keyring, runs the program
#                └─ the program
#
# gnome-keyring-daemon, ssh-agent and anything else that daemonises are
# reparented to tini. Before the supervising stage exits, kh_sweep stops every
# process left under tini, so none of them outlives the session (and none is
# left as a zombie of a pid 1 that does not reap).
#
# Xvfb and the bus run in sessions of their own: a Ctrl-C in the terminal or
# a signal forwarded by tini reaches only the supervising stage, which asks
# the inner stage to stop its program first (Keyhaven stops its agent on
# SIGTERM), and only then takes the bus, the keyring and the display down.

# Set by the functions below, read by the scripts that source this file.
# shellcheck disable=SC2034
{
    KH_PROG=${KH_PROG:-${0##*/}} # name that prefixes messages
    KH_STATE=${KH_STATE:-}       # the session's private folder
    KH_STATUS=0                  # exit status of the last waited-for child
    KH_STOP=0                    # set once a stop was requested
    KH_LIB_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd) # this file's folder
}

# Prints a message on standard error, prefixed with the script's name.
kh_say() {
    printf '%s: %s\n' "$KH_PROG" "$*" >&2
}

# Makes sure that standard input, output and error are open (CI may start us
# with standard input closed); a closed one becomes /dev/null.
kh_ensure_std_fds() {
    [[ -L /proc/$$/fd/0 ]] || exec </dev/null
    [[ -L /proc/$$/fd/1 ]] || exec >/dev/null
    [[ -L /proc/$$/fd/2 ]] || exec 2>/dev/null
}

# kh_require COMMAND...: fails with a hint when a needed program is missing.
kh_require() {
    local cmd missing=()
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
    done
    if ((${#missing[@]})); then
        kh_say "missing ${missing[*]}: run scripts/deps first"
        return 1
    fi
}

# kh_write_bus_config FILE SOCKET_DIR: a session bus that listens in SOCKET_DIR
# and activates no service at all. Whatever the session needs is started by
# the session itself; in particular no keyring password prompt can ever be
# activated (a prompt would wait for someone to type), so a request that would
# need one fails at once instead.
kh_write_bus_config() {
    local file=$1 socket_dir=$2
    mkdir -p "$socket_dir/services"
    cat >"$file" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$socket_dir</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$socket_dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

# kh_add_bus_servicedir FILE DIR: lets the bus written by kh_write_bus_config
# also start the services described in DIR, as a desktop session's bus does
# with the user's own $XDG_DATA_HOME/dbus-1/services. DIR is made if missing,
# so that the bus watches it from the start.
kh_add_bus_servicedir() {
    local file=$1 dir=$2 config xml
    mkdir -p -- "$dir" || return 1
    xml=${dir//&/'&amp;'}
    xml=${xml//</'&lt;'}
    xml=${xml//>/'&gt;'}
    config=$(<"$file") || return 1
    printf '%s  <servicedir>%s</servicedir>\n</busconfig>\n' \
        "${config%%'</busconfig>'*}" "$xml" >"$file"
}

# kh_allow_bus_user FILE USER: lets USER connect to the bus written by
# kh_write_bus_config too, besides the user who runs it. The tests use a
# second user (a client started with setpriv) to see that Keyhaven refuses
# every request of another user.
kh_allow_bus_user() {
    local file=$1 user=$2 config
    config=$(<"$file") || return 1
    printf '%s  <policy context="default">\n    <allow user="%s"/>\n  </policy>\n</busconfig>\n' \
        "${config%%'</busconfig>'*}" "$user" >"$file"
}

# kh_start_xvfb STATE_DIR [VARIABLE]: starts Xvfb on a free display, in a
# session of its own, and exports DISPLAY (or VARIABLE) once the server accepts
# connections (-displayfd writes the display number then). The final sweep
# stops it. -noreset: the server lives as one display for the whole session; by
# default it resets whenever its last client leaves, and a client that
# connects meanwhile fails.
kh_start_xvfb() {
    local dir=$1 variable=${2:-DISPLAY} fifo=$1/xvfb.displayfd display=
    rm -f "$fifo"
    mkfifo -m 600 "$fifo" || return 1
    setsid -w Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 \
        3>"$fifo" </dev/null >>"$dir/xvfb.log" 2>&1 &
    # The read ends with the number, at end of file if Xvfb fails, or after
    # the time limit if it hangs.
    read -r -t 30 display <"$fifo" || true
    rm -f "$fifo"
    if [[ ! $display =~ ^[0-9]+$ ]]; then
        kh_say "Xvfb did not start:"
        cat "$dir/xvfb.log" >&2
        return 1
    fi
    export "$variable=:$display"
}

# kh_start_openbox STATE_DIR: starts the openbox window manager on the Xvfb
# display that DISPLAY names, in a session of its own, and returns once it
# manages windows (it publishes its list of clients then). The final sweep
# stops it.
kh_start_openbox() {
    local dir=$1 i
    setsid -w openbox --sm-disable </dev/null >>"$dir/openbox.log" 2>&1 &
    for ((i = 0; i < 300; i++)); do
        if xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '^_NET_CLIENT_LIST('; then
            return 0
        fi
        kill -0 $! 2>/dev/null || break
        sleep 0.1
    done
    kh_say "openbox did not start:"
    cat "$dir/openbox.log" >&2
    return 1
}

# kh_start_weston STATE_DIR: starts a headless Weston (no seat, no GPU: it
# works as root with no login session) in a session of its own, with its
# socket in $XDG_RUNTIME_DIR, and exports WAYLAND_DISPLAY and
# QT_QPA_PLATFORM=wayland once a client can connect to it. The final sweep
# stops it with its helper clients.
kh_start_weston() {
    local dir=$1 name=wayland-keyhaven i
    setsid -w weston --backend=headless-backend.so --socket="$name" --idle-time=0 \
        --no-config --log="$dir/weston.log" </dev/null >>"$dir/weston.log" 2>&1 &
    # The socket appears before the compositor listens on it: the compositor
    # is ready once a client gets through to it.
    for ((i = 0; i < 300; i++)); do
        if [[ -S $XDG_RUNTIME_DIR/$name ]] &&
            WAYLAND_DISPLAY=$name weston-info >/dev/null 2>&1; then
            export WAYLAND_DISPLAY=$name QT_QPA_PLATFORM=wayland
            unset DISPLAY
            return 0
        fi
        kill -0 $! 2>/dev/null || break
        sleep 0.1
    done
    kh_say "weston did not start:"
    cat "$dir/weston.log" >&2
    return 1
}

# kh_unlock_keyring LOG [NAME=VALUE...]: starts gnome-keyring-daemon (Secret
# Service only) on the session bus with the given extra environment, and
# creates or unlocks its login keyring with the password read from standard
# input: the password goes through a pipe or a file, never a command line.
# Returns once the default collection reports itself unlocked.
kh_unlock_keyring() {
    local log=$1 reply i locked=0
    shift
    if ! env -u GNOME_KEYRING_CONTROL "$@" \
        gnome-keyring-daemon --unlock --components=secrets >>"$log" 2>&1; then
        kh_say "gnome-keyring-daemon did not start:"
        cat "$log" >&2
        return 1
    fi
    for ((i = 0; i < 300; i++)); do
        reply=$(gdbus call --session --timeout 5 \
            --dest org.freedesktop.secrets \
            --object-path /org/freedesktop/secrets/aliases/default \
            --method org.freedesktop.DBus.Properties.Get \
            org.freedesktop.Secret.Collection Locked 2>/dev/null) || reply=
        case $reply in
        "(<false>,)") return 0 ;;
        # Still locked a while after the daemon answered: the password did
        # not open the keyring, and nothing else will.
        "(<true>,)") ((++locked < 50)) || break ;;
        esac
        sleep 0.1
    done
    kh_say "the keyring's default collection did not unlock"
    cat "$log" >&2
    return 1
}

# kh_wait_secret_service LOG PID: waits until the process PID serves the
# Secret Service on the session bus with an unlocked default collection.
# Checking the owner keeps a keyring started by anything else from passing for
# it.
kh_wait_secret_service() {
    local log=$1 pid=$2 reply owner collection i
    for ((i = 0; i < 300; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        owner=$(gdbus call --session --timeout 5 --dest org.freedesktop.DBus \
            --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID \
            org.freedesktop.secrets 2>/dev/null) || owner=
        reply='' collection=''
        if [[ $owner == "(uint32 $pid,)" ]]; then
            # (KWallet has no object at the alias's own path.)
            collection=$(gdbus call --session --timeout 5 \
                --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
                --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null) ||
                collection=
            collection=${collection#"(objectpath '"}
            collection=${collection%"',)"}
        fi
        if [[ $collection == /org/freedesktop/secrets/* ]]; then
            reply=$(gdbus call --session --timeout 5 \
                --dest org.freedesktop.secrets --object-path "$collection" \
                --method org.freedesktop.DBus.Properties.Get \
                org.freedesktop.Secret.Collection Locked 2>/dev/null) || reply=
        fi
        [[ $reply == "(<false>,)" ]] && return 0
        sleep 0.1
    done
    kh_say "the keyring (pid $pid) did not serve an unlocked default collection:"
    cat "$log" >&2
    return 1
}

# kh_start_keepassxc STATE_DIR DISPLAY: starts KeePassXC as the session's
# Secret Service on the X display DISPLAY, with a new database that exposes its
# root group there, opened with a password read from standard input (through
# pipes only, as kh_unlock_keyring's). Its settings, in
# $XDG_CONFIG_HOME/keepassxc, keep it from asking anything of its own: no
# access confirmation, no update check, no tray icon, no idle lock. A search
# on the locked database brings up its unlock dialog, as by default.
kh_start_keepassxc() {
    local dir=$1 display=$2 password uuid base64 log=$1/keyring.log
    IFS= read -r password || [[ -n $password ]] || return 1
    mkdir -p -- "$XDG_CONFIG_HOME/keepassxc" || return 1
    printf '%s\n' '[General]' 'ConfigVersion=2' 'SingleInstance=false' \
        'RememberLastDatabases=false' 'RememberLastKeyFiles=false' \
        'OpenPreviousDatabasesOnStartup=false' 'UpdateCheckMessageShown=true' \
        '[FdoSecrets]' 'Enabled=true' 'ShowNotification=false' \
        'ConfirmAccessItem=false' 'ConfirmDeleteItem=false' 'UnlockBeforeSearch=true' \
        '[GUI]' 'CheckForUpdates=false' 'ShowTrayIcon=false' \
        '[Security]' 'LockDatabaseIdle=false' 'LockDatabaseScreenLock=false' \
        >"$XDG_CONFIG_HOME/keepassxc/keepassxc.ini" || return 1
    # The exposed group is named by its UUID, which KeePass XML gives in base64.
    read -r uuid base64 < <(/usr/bin/python3 -c 'import base64, uuid
u = uuid.uuid4()
print("{%s}" % u, base64.b64encode(u.bytes).decode())') || return 1
    printf '%s\n' '<?xml version="1.0" encoding="utf-8" standalone="yes"?>' \
        '<KeePassFile><Meta><Generator>Keyhaven tests</Generator>' \
        '<DatabaseName>Keyhaven tests</DatabaseName><CustomData><Item>' \
        "<Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>$uuid</Value></Item></CustomData></Meta>" \
        "<Root><Group><UUID>$base64</UUID><Name>Passwords</Name></Group></Root></KeePassFile>" \
        >"$dir/keyring.xml" || return 1
    # -t: the key derivation's target time in milliseconds, the shortest allowed.
    if ! printf '%s\n%s\n' "$password" "$password" |
        keepassxc-cli import -q -p -t 100 "$dir/keyring.xml" "$dir/keyring.kdbx" \
            >>"$log" 2>&1; then
        kh_say "keepassxc-cli could not make the database:"
        cat "$log" >&2
        return 1
    fi
    printf '%s\n' "$password" |
        DISPLAY=$display QT_QPA_PLATFORM=xcb keepassxc --pw-stdin "$dir/keyring.kdbx" \
            >>"$log" 2>&1 &
    kh_wait_secret_service "$log" $!
}

# kh_start_kwallet STATE_DIR DISPLAY: starts kwalletd5 as the session's Secret
# Service (its API on, in $XDG_CONFIG_HOME/kwalletrc) on the X display
# DISPLAY, with one wallet, made and opened with a random key by a helper that
# holds the key in its memory alone.
kh_start_kwallet() {
    local dir=$1 display=$2 log=$1/keyring.log pid
    printf '%s\n' '[Wallet]' 'Enabled=true' 'First Use=false' 'Use One Wallet=true' \
        'Default Wallet=kdewallet' 'Local Wallet=kdewallet' 'Prompt on Open=false' \
        'Close When Idle=false' 'Close on Screensaver=false' 'Leave Open=true' \
        'Launch Manager=false' '[org.freedesktop.secrets]' 'apiEnabled=true' \
        >"$XDG_CONFIG_HOME/kwalletrc" || return 1
    if ! pid=$(DISPLAY=$display QT_QPA_PLATFORM=xcb \
        /usr/bin/python3 "$KH_LIB_DIR/kwallet-open.py" "$log" 2>&1); then
        kh_say "kwalletd5 did not open its wallet: $pid"
        cat "$log" >&2
        return 1
    fi
    kh_wait_secret_service "$log" "$pid"
}

# kh_scan ROOT: fills KH_ALL with every process below ROOT (zombies included)
# and KH_LIVE with those that are not zombies; this shell itself is left out
# of both (its children are not). Reads /proc without starting any process,
# so the scan never finds a helper of its own.
kh_scan() {
    local root=$1 file line rest pid ppid state
    local -A children=() states=()
    for file in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$file" || continue
        pid=${file#/proc/}
        pid=${pid%/stat}
        rest=${line##*) } # the command name may hold spaces and parentheses
        state=${rest%% *}
        rest=${rest#* }
        ppid=${rest%% *}
        children[$ppid]+=" $pid"
        states[$pid]=$state
    done
    KH_ALL=()
    KH_LIVE=()
    local queue=("$root") next
    while ((${#queue[@]})); do
        next=${queue[0]}
        queue=("${queue[@]:1}")
        for pid in ${children[$next]-}; do
            queue+=("$pid")
            [[ $pid == "$$" ]] && continue
            KH_ALL+=("$pid")
            [[ ${states[$pid]} == Z ]] || KH_LIVE+=("$pid")
        done
    done
}

# kh_sweep ROOT: stops every process below ROOT except this shell: SIGTERM
# first, SIGKILL for what is still there after five seconds. Returns once
# nothing is left below ROOT (zombies included, which the subreaper reaps),
# or warns after ten seconds.
kh_sweep() {
    local root=$1 i pid
    local -A termed=()
    for ((i = 0; i < 100; i++)); do
        kh_scan "$root"
        ((${#KH_ALL[@]})) || return 0
        for pid in "${KH_LIVE[@]}"; do
            if ((i >= 50)); then
                kill -KILL "$pid" 2>/dev/null
            elif [[ -z ${termed[$pid]-} ]]; then
                kill -TERM "$pid" 2>/dev/null
                kill -CONT "$pid" 2>/dev/null
                termed[$pid]=1
            fi
        done
        sleep 0.1
    done
    kh_say "processes left after the session: ${KH_ALL[*]}"
    return 1
}

# The root of the sweep: tini, when the supervising stage runs under it as it
# should, else this shell itself.
kh_sweep_root() {
    local comm=
    read -r comm 2>/dev/null <"/proc/$PPID/comm" || true
    if [[ $comm == tini ]]; then
        echo "$PPID"
    else
        echo "$$"
    fi
}

# Supervising stage: the trap for SIGINT, SIGTERM and SIGHUP. Asks the inner
# stage (whose pid it wrote into $KH_STATE/inner.pid) to stop its program.
kh_request_stop() {
    local pid=
    KH_STOP=1
    if read -r pid 2>/dev/null <"$KH_STATE/inner.pid" && [[ $pid =~ ^[0-9]+$ ]]; then
        kill -TERM "$pid" 2>/dev/null
    fi
}

# kh_wait_child PID GRACE_TENTHS: waits for the supervising stage's child PID
# and sets KH_STATUS to its exit status. Once a stop was requested, it waits
# at most GRACE_TENTHS tenths of a second more, then returns 1.
kh_wait_child() {
    local pid=$1 grace=$2 n=0
    KH_STATUS=0
    while ((KH_STOP == 0)); do
        wait "$pid"
        KH_STATUS=$?
        ((KH_STOP)) || return 0
    done
    while kill -0 "$pid" 2>/dev/null; do
        ((n++ < grace)) || return 1
        sleep 0.1
    done
    wait "$pid"
    KH_STATUS=$?
    return 0
}

# Inner stage: runs "$@" with this shell's standard input, forwards SIGTERM,
# SIGINT and SIGHUP to it as one SIGTERM, waits for it and sets KH_STATUS.
kh_run_forwarding() {
    local interrupted
    "$@" <&0 &
    KH_CHILD=$!
    trap 'interrupted=1; kill -TERM "$KH_CHILD" 2>/dev/null' TERM INT HUP
    while :; do
        interrupted=0
        wait "$KH_CHILD"
        KH_STATUS=$?
        ((interrupted)) || break
    done
    trap - TERM INT HUP
}
