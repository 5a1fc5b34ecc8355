# shellcheck shell=bash
# The benchmarks proper. bench/run runs this file inside the session fixture
# (tests/fixture/session.sh --xvfb): a temporary home, a private bus with an
# unlocked GNOME Keyring, an Xvfb display. Nothing here reaches the user's own
# bus, keyring, agent or files.
#
#   bash session-bench.bash APP BENCH TOOLS ROUNDS IDLE_SECONDS ITEMS PEER_MAX KEYS...
#
# APP is the keyhaven program; BENCH the bench/ folder (floors, peers, askpass);
# TOOLS the build folder of bench/qt-start and bench/keyring-fill. KEYS are the
# key counts of the time-to-ready rounds (for example 1 3 10 50); the peers
# run only at counts up to PEER_MAX. ITEMS is the number of keyring items of
# the large-keyring search.
# Prints the results table on standard output; progress goes to standard error.

set -uo pipefail
export LC_ALL=C

app=$1 bench=$2 tools=$3 rounds=$4 idle=$5 items=$6 peer_max=$7
shift 7
counts=("$@")
floor=$bench/floor.sh
pfloor=$bench/floor-parallel.sh
askpass=$bench/askpass
qtstart=$tools/qt-start/qt-start
fill=$tools/keyring-fill/keyring-fill

say() { printf 'bench: %s\n' "$*" >&2; }
die() {
    say "$*"
    [[ -s ${logfile-} ]] && { say "Keyhaven's log:"; tail -n 40 -- "$logfile" >&2; }
    [[ -s ${peerlog-} ]] && { say "the peers' log:"; tail -n 40 -- "$peerlog" >&2; }
    exit 1
}

# Keyhaven runs on X11 here, as on most desktops.
export QT_QPA_PLATFORM=xcb
[[ -n ${DISPLAY-} ]] || die "no display: run me through bench/run"

# Every contender's socket (but keychain's, which it chooses) and environment
# file are alone in here, each under its own name.
run=$HOME/run
sock=$run/agent.sock                # Keyhaven's, set in its preferences
default_sock=$HOME/.ssh-agent-socket # Keyhaven's when none is set
envfile=$run/agent.env
floor_sock=$run/floor.sock floor_env=$run/floor.env
pfloor_sock=$run/pfloor.sock pfloor_env=$run/pfloor.env
kc_env=$run/keychain.env
sa_sock=$run/ssh-add.sock sa_env=$run/ssh-add.env
logfile=$HOME/keyhaven.log # Keyhaven's standard error
peerlog=$HOME/peers.log    # the floor's and the peers'
conf=$XDG_CONFIG_HOME/Keyhaven/Keyhaven.conf
mkdir -p "$run" "$HOME/.ssh" "${conf%/*}"
chmod 700 "$run" "$HOME/.ssh"

# keyhaven_config [SOCKET]: Keyhaven's preferences, with this socket path or
# with the default one.
keyhaven_config() {
    {
        printf '[General]\n'
        [[ -n ${1-} ]] && printf 'SocketPath=%s\n' "$1"
        printf 'EnvFile=%s\nEnvShell=csh\n' "$envfile"
    } >"$conf"
}
keyhaven_config "$sock"

max=0
for n in "${counts[@]}"; do ((n > max)) && max=$n; done

# ---------------------------------------------------------------- keys
# Each key has its own passphrase: ssh-add tries the previous key's passphrase
# on the next key, which would spare the peers their askpass runs. The
# passphrases live only in this shell's memory (never exported) and in the
# keyring; they reach ssh-keygen, secret-tool and the floor through pipes.
keys=() pws=()
say "making $max passphrase-protected ed25519 keys"
for ((i = 0; i < max; i++)); do
    keys[i]=$HOME/.ssh/id_ed25519_$i
    pws[i]=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    # No terminal and no display: ssh-keygen reads the new passphrase twice
    # from standard input.
    printf '%s\n%s\n' "${pws[i]}" "${pws[i]}" |
        env -u DISPLAY ssh-keygen -q -t ed25519 -C "bench key $i" -f "${keys[i]}" 2>/dev/null ||
        die "ssh-keygen failed"
done

# keyring_holds N: the keyring holds exactly the first N keys' passphrases.
keyring_holds() {
    local n=$1 i
    secret-tool clear service ssh-agent 2>/dev/null
    for ((i = 0; i < n; i++)); do
        printf '%s' "${pws[i]}" |
            secret-tool store --label="SSH key $i" service ssh-agent account "${keys[i]}" ||
            die "secret-tool store failed"
    done
}

# ---------------------------------------------------------------- observer
# One inotifywait for the whole run watches the folder of the sockets and the
# environment files; every contender is observed by the same reader, so its
# cost is the same for all.
coproc WATCH {
    exec inotifywait -m --format '%e %f' -e close_write,moved_to,delete,moved_from "$run" 2>&1
}
# shellcheck disable=SC2153 # set by coproc
watch_pid=$WATCH_PID
while IFS= read -r -t 30 line <&"${WATCH[0]}"; do
    [[ $line == "Watches established." ]] && break
done
[[ ${line-} == "Watches established." ]] || die "inotifywait did not start"

T='' # time of the last event awaited

# await SECONDS NAME EVENT...: reads events until NAME gets one of EVENTs;
# T is then the time it was read.
await() {
    local limit=$1 name=$2 line ev want
    shift 2
    while IFS= read -r -t "$limit" line <&"${WATCH[0]}"; do
        T=$EPOCHREALTIME
        ev=${line%% *}
        [[ ${line#* } == "$name" ]] || continue
        for want; do
            [[ ,$ev, == *,"$want",* ]] && return 0
        done
    done
    return 1
}

# await_gone SECONDS NAME...: waits until every NAME was deleted or moved away.
await_gone() {
    local limit=$1 line ev name
    shift
    local -A left=()
    for name; do left[$name]=1; done
    while ((${#left[@]})) && IFS= read -r -t "$limit" line <&"${WATCH[0]}"; do
        T=$EPOCHREALTIME
        ev=${line%% *}
        name=${line#* }
        [[ ,$ev, == *,DELETE,* || ,$ev, == *,MOVED_FROM,* ]] && unset "left[$name]"
    done
    ((${#left[@]} == 0))
}

# process_gone PID: true once PID has exited (a zombie counts as gone). Reads
# /proc with builtins only.
process_gone() {
    local stat
    IFS= read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    [[ ${stat%% *} == Z ]]
}

# stop_agent PID: SIGTERM, then spins until the agent is gone (it removes its
# socket before it exits).
stop_agent() {
    local spins=0
    kill -TERM "$1" 2>/dev/null
    until process_gone "$1"; do
        ((++spins < 10000000)) || die "the agent $1 is still there"
    done
}

usec() { local t=${1/./}; echo $((10#$t)); }
since() { echo $(($(usec "$T") - $(usec "$1"))); }

# ready_check N ENVFILE [SOCKET]: the file names an agent (on SOCKET, if
# given) that holds N keys; sets AGENT_PID and AGENT_SOCK. Runs after the time
# was taken.
AGENT_PID='' AGENT_SOCK=''
ready_check() {
    local n=$1 file=$2 want=${3-} content have
    content=$(<"$file") || return 1
    AGENT_SOCK=${content#*SSH_AUTH_SOCK }
    AGENT_SOCK=${AGENT_SOCK%%;*}
    AGENT_PID=${content#*SSH_AGENT_PID }
    AGENT_PID=${AGENT_PID%%;*}
    [[ $AGENT_PID =~ ^[0-9]+$ && $AGENT_SOCK == /* ]] || { say "$file: $content"; return 1; }
    [[ -z $want || $AGENT_SOCK == "$want" ]] || { say "$file: $content"; return 1; }
    have=$(SSH_AUTH_SOCK=$AGENT_SOCK ssh-add -l 2>/dev/null | grep -c ED25519)
    ((have == n)) || { say "the agent in $file holds $have keys, not $n"; return 1; }
}

# ---------------------------------------------------------------- contenders
# Each *_start N starts its contender with the first N keys and waits until it
# is ready: READY_US is the time from just before the start, AGENT_PID and
# AGENT_SOCK name its agent.
READY_US='' QUIT_US='' EXIT_US='' KH_PID=''

keyhaven_start() {
    local n=$1 want=${2-$sock} t0
    t0=$EPOCHREALTIME
    "$app" </dev/null >/dev/null 2>>"$logfile" &
    KH_PID=$!
    await $((30 + 2 * n)) agent.env MOVED_TO || die "Keyhaven did not become ready"
    READY_US=$(since "$t0")
    ready_check "$n" "$envfile" "$want" || die "Keyhaven's agent is not as expected"
}

# keyhaven_quit [NAME...]: SIGTERM, then until the environment file and the
# socket (NAMEs in the watched folder; else only the file) are gone and the
# agent too; then until Keyhaven itself has exited.
keyhaven_quit() {
    local t0 spins=0 status
    (($#)) || set -- agent.env agent.sock
    t0=$EPOCHREALTIME
    kill -TERM "$KH_PID"
    await_gone 30 "$@" || die "Keyhaven left its socket or its environment file"
    until process_gone "$AGENT_PID"; do
        ((++spins < 10000000)) || die "the agent $AGENT_PID is still there"
    done
    QUIT_US=$(($(usec "$EPOCHREALTIME") - $(usec "$t0")))
    wait "$KH_PID"
    status=$?
    EXIT_US=$(($(usec "$EPOCHREALTIME") - $(usec "$t0")))
    ((status == 0)) || die "Keyhaven exited with status $status"
}

# The floor: bench/floor.sh, the passphrases through a pipe.
floor_start() {
    local n=$1 t0 pid
    t0=$EPOCHREALTIME
    sh "$floor" "$floor_sock" "$floor_env" "${keys[@]:0:n}" \
        < <(printf '%s\n' "${pws[@]:0:n}") >/dev/null 2>>"$peerlog" &
    pid=$!
    await $((30 + 2 * n)) floor.env CLOSE_WRITE || die "the floor script did not finish"
    READY_US=$(since "$t0")
    wait "$pid" || die "the floor script failed"
    ready_check "$n" "$floor_env" "$floor_sock" || die "the floor's agent is not as expected"
}

# The parallel floor: bench/floor-parallel.sh, every ssh-add at once.
pfloor_start() {
    local n=$1 t0 pid
    t0=$EPOCHREALTIME
    sh "$pfloor" "$pfloor_sock" "$pfloor_env" "${keys[@]:0:n}" \
        < <(printf '%s\n' "${pws[@]:0:n}") >/dev/null 2>>"$peerlog" &
    pid=$!
    await $((30 + 2 * n)) pfloor.env CLOSE_WRITE || die "the parallel floor script did not finish"
    READY_US=$(since "$t0")
    wait "$pid" || die "the parallel floor script failed"
    ready_check "$n" "$pfloor_env" "$pfloor_sock" ||
        die "the parallel floor's agent is not as expected"
}

# The peers: no terminal (a session of their own, standard input from
# /dev/null), the askpass program forced, the display of the session.
keychain_start() {
    local n=$1 t0 pid
    t0=$EPOCHREALTIME
    SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force setsid sh "$bench/peer-keychain.sh" \
        "$kc_env" "${keys[@]:0:n}" </dev/null >/dev/null 2>>"$peerlog" &
    pid=$!
    await $((60 + 4 * n)) keychain.env CLOSE_WRITE || die "keychain did not finish"
    READY_US=$(since "$t0")
    wait "$pid" || die "the keychain script failed"
    ready_check "$n" "$kc_env" || die "keychain's agent is not as expected"
}

sshadd_start() {
    local n=$1 t0 pid
    t0=$EPOCHREALTIME
    SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force setsid sh "$bench/peer-ssh-add.sh" \
        "$sa_sock" "$sa_env" "${keys[@]:0:n}" </dev/null >/dev/null 2>>"$peerlog" &
    pid=$!
    await $((60 + 4 * n)) ssh-add.env CLOSE_WRITE || die "ssh-add did not finish"
    READY_US=$(since "$t0")
    wait "$pid" || die "the ssh-add script failed"
    ready_check "$n" "$sa_env" "$sa_sock" || die "the ssh-add peer's agent is not as expected"
}

# script_stop: the last script contender's agent stopped, its file and what
# keychain keeps for shells removed, so that the next start is a first one.
script_stop() {
    stop_agent "$AGENT_PID"
    rm -rf -- "$floor_env" "$pfloor_env" "$kc_env" "$sa_env" "$HOME/.keychain"
}

# qtstart_run: a bare Qt application, from its start to its event loop.
qtstart_run() {
    local t0 qpid
    t0=$EPOCHREALTIME
    "$qtstart" "$run/qt.ready" </dev/null >/dev/null 2>>"$logfile" &
    qpid=$!
    await 30 qt.ready MOVED_TO || die "qt-start did not write its file"
    READY_US=$(since "$t0")
    wait "$qpid" || die "qt-start failed"
    rm -f -- "$run/qt.ready"
}

# median VALUE...: the median (the mean of the middle two for an even count);
# "-" for none.
median() {
    (($#)) || { echo -; return; }
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ms_list() { printf '%s ' "$@" | awk '{ for (i = 1; i <= NF; i++) printf "%.1f ", $i / 1000 }'; }

# cell US FLOOR_US: "ms (ratio)", or "-".
cell() {
    awk -v v="$1" -v f="$2" 'BEGIN {
        if (v == "-") printf "%16s", "-"; else printf "%8.1f (%5.3f)", v / 1000, v / f }'
}

# ---------------------------------------------------------------- time to ready
# Keyhaven's time as a ratio to the floor's, at most; at one key also no more than 0.02 above
# the best peer's ratio, at every other count below every peer.
declare -A target=([1]=1.15 [3]=0.60 [10]=0.30 [50]=0.25)
rows=()
quits=() exits=() qt=()
for n in "${counts[@]}"; do
    peers=0
    ((n <= peer_max)) && peers=1
    say "time to ready with $n key(s): $rounds interleaved rounds (and one warm-up)$( ((peers)) || echo ", no peers")"
    keyring_holds "$n"
    rm -rf -- "$HOME/.keychain"
    kh=() fl=() pf=() kc=() sa=() pair=()
    for ((r = 0; r <= rounds; r++)); do
        keyhaven_start "$n"
        a=$READY_US
        keyhaven_quit
        floor_start "$n"
        b=$READY_US
        script_stop
        pfloor_start "$n"
        e=$READY_US
        script_stop
        if ((peers)); then
            keychain_start "$n"
            c=$READY_US
            script_stop
            sshadd_start "$n"
            d=$READY_US
            script_stop
        fi
        if [[ $n == "${counts[0]}" ]]; then
            qtstart_run
            ((r == 0)) || qt+=("$READY_US")
        fi
        ((r == 0)) && continue # warm-up: caches, first start of the keyring search
        kh+=("$a") fl+=("$b") pf+=("$e")
        ((peers)) && kc+=("$c") sa+=("$d")
        pair+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
        quits+=("$QUIT_US") exits+=("$EXIT_US")
    done
    mk=$(median "${kh[@]}") mf=$(median "${fl[@]}") mc=$(median "${kc[@]}") ms=$(median "${sa[@]}")
    mpf=$(median "${pf[@]}") mp=$(median "${pair[@]}")
    label="ready, $n key$( ((n == 1)) || echo s)"
    verdict=$(awk -v k="$mk" -v f="$mf" -v c="$mc" -v s="$ms" -v t="${target[$n]-}" -v n="$n" 'BEGIN {
        why = ""
        if (t != "" && k / f > t) why = "ratio"
        best = (c != "-" && (s == "-" || c < s)) ? c : s
        if (n == 1 && best != "-" && k / f > best / f + 0.02) peer = 1
        if (n != 1 && ((c != "-" && k >= c) || (s != "-" && k >= s))) peer = 1
        if (peer) why = why (why == "" ? "" : ", ") "peer"
        print why == "" ? "met" : "MISSED (" why ")" }')
    goal="< peers"
    ((n == 1)) && goal="<= best peer + 0.02"
    rows+=("$(printf '%-22s %9.1f  %s  %s  %s  %s  %8.3f  %-30s %s' "$label" \
        "$(awk -v f="$mf" 'BEGIN { print f / 1000 }')" "$(cell "$mpf" "$mf")" \
        "$(cell "$mk" "$mf")" "$(cell "$mc" "$mf")" "$(cell "$ms" "$mf")" "$mp" \
        "${target[$n]:+<= ${target[$n]} x floor, }$goal" "$verdict")")
    if [[ $n == "${counts[0]}" ]]; then
        qt_line=$(awk -v q="$(median "${qt[@]}")" -v k="$mk" -v f="$mf" -v n="$n" 'BEGIN {
            printf "Bare Qt start (QApplication on xcb, a bus name, event loop running): median %.1f ms;\n", q / 1000
            printf "  Keyhaven minus floor minus bare Qt start at %d key(s): %.1f ms (Secret Service search, launch, file)", n, (k - f - q) / 1000 }')
    fi
    say "  Keyhaven ms: $(ms_list "${kh[@]}")"
    say "  floor ms:    $(ms_list "${fl[@]}")"
    say "  parallel floor ms: $(ms_list "${pf[@]}")"
    ((peers)) && say "  keychain ms: $(ms_list "${kc[@]}")"
    ((peers)) && say "  ssh-add ms:  $(ms_list "${sa[@]}")"
done

# ---------------------------------------------------------------- idle
say "idle: Keyhaven with ${counts[-1]} key(s), ${idle} s window"
# counters PID: "tid comm voluntary nonvoluntary" for each thread.
counters() {
    local task comm vol invol key value
    for task in /proc/"$1"/task/*; do
        comm=$(<"$task/comm")
        vol='' invol=''
        while IFS=: read -r key value; do
            case $key in
            voluntary_ctxt_switches) vol=${value//[[:space:]]/} ;;
            nonvoluntary_ctxt_switches) invol=${value//[[:space:]]/} ;;
            esac
        done <"$task/status"
        printf '%s %s %s %s\n' "${task##*/}" "${comm// /_}" "$vol" "$invol"
    done
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# rollup_kb PID FIELD: a field of /proc/PID/smaps_rollup (Pss, Private_Dirty, ...), kB.
rollup_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }

keyhaven_start "${counts[-1]}" # the keyring holds that many keys now
rss_ready=$(status_kb "$KH_PID" VmRSS)
before=$(counters "$KH_PID")
sleep "$idle" # the measurement window
after=$(counters "$KH_PID")
rss_idle=$(status_kb "$KH_PID" VmRSS)
hwm=$(status_kb "$KH_PID" VmHWM)
pss_idle=$(rollup_kb "$KH_PID" Pss)
dirty_idle=$(rollup_kb "$KH_PID" Private_Dirty)
keyhaven_quit
threads=$(wc -l <<<"$after")
wakeups=$(awk 'NR == FNR { v[$1] = $3 + $4; next }
    { s += $3 + $4 - ($1 in v ? v[$1] : 0) } END { print s + 0 }' \
    <(echo "$before") <(echo "$after"))
per_thread=$(awk 'NR == FNR { v[$1] = $3; w[$1] = $4; next }
    { printf "%s%s:%d+%d", sep, $2, $3 - v[$1], $4 - w[$1]; sep = " " }' \
    <(echo "$before") <(echo "$after"))

# The bare Qt application's memory, once its event loop runs.
"$qtstart" "$run/qt.ready" --stay </dev/null >/dev/null 2>>"$logfile" &
qpid=$!
await 30 qt.ready MOVED_TO || die "qt-start did not write its file"
rss_qt=$(status_kb "$qpid" VmRSS)
pss_qt=$(rollup_kb "$qpid" Pss)
dirty_qt=$(rollup_kb "$qpid" Private_Dirty)
kill -TERM "$qpid"
wait "$qpid"
rm -f -- "$run/qt.ready"

# ---------------------------------------------------------------- relaunch
# Keyhaven with the default socket path and one key, relaunched the way a
# user relaunches it: the preferences window (opened by the configure request
# over the bus, as a second start of keyhaven does), "Restart or Quit…", then
# "Restart" in the sheet, which posts the restart request. The keys are
# pressed through XTest on the Xvfb display (xdotool). The time runs from the
# press of "Restart" until the environment file is back, which Keyhaven
# writes once the new agent holds the key.
say "relaunch with 1 key: $rounds interleaved rounds (and one warm-up)"
keyring_holds 1
keyhaven_config ''

# open_restart_sheet: the preferences window up, "Restart or Quit…" pressed,
# and the keyboard focus on the sheet's "Restart" button.
open_restart_sheet() {
    local win sheet
    gdbus call --session --dest org.keyhaven.Keyhaven --object-path /org/keyhaven/Keyhaven \
        --method org.keyhaven.Keyhaven.Configure >/dev/null || die "the configure request failed"
    win=$(timeout 10 xdotool search --sync --onlyvisible --name '^Keyhaven Preferences$') ||
        die "the preferences window did not show"
    xdotool windowfocus --sync "${win%%$'\n'*}"
    # The focus starts on the first control: back over Save and Cancel.
    xdotool key --delay 0 shift+Tab shift+Tab shift+Tab space
    sheet=$(timeout 10 xdotool search --sync --onlyvisible --name '^Restart SSH Agent$') ||
        die "the restart sheet did not open"
    xdotool windowfocus --sync "${sheet%%$'\n'*}"
    # From the default button, Cancel, to Restart.
    xdotool key --delay 0 Tab
}

# xdotool, started beforehand, reads the timed key press from a FIFO, so that
# no program start falls into the time. It holds the FIFO open for writing
# too (no end of file between presses); this shell opens it only to write one
# press, so that no process started here inherits it.
xfifo=$HOME/xdotool.fifo
mkfifo "$xfifo"
xdotool - <>"$xfifo" >/dev/null 2>>"$logfile" &
xdo_pid=$!

# The others hold agents of their own meanwhile, relaunched in turn: the old
# agent stopped, waited for, and the start run again.
floor_start 1
floor_pid=$AGENT_PID
rm -rf -- "$HOME/.keychain"
keychain_start 1
kc_pid=$AGENT_PID
sshadd_start 1
sa_pid=$AGENT_PID
keyhaven_start 1 "$default_sock"
kh_agent=$AGENT_PID
open_restart_sheet

rk=() rq=() rf=() rc=() rs=()
for ((r = 0; r <= rounds; r++)); do
    old=$kh_agent
    t0=$EPOCHREALTIME
    printf 'key --delay 0 space\n' >"$xfifo"
    await 30 agent.env MOVED_TO || die "Keyhaven did not restart its agent"
    a=$(since "$t0")
    ready_check 1 "$envfile" "$default_sock" || die "Keyhaven's restarted agent is not as expected"
    [[ $AGENT_PID != "$old" ]] || die "Keyhaven's agent was not restarted"

    # Keyhaven quit, then started again, as a session manager would.
    old=$AGENT_PID
    t0=$EPOCHREALTIME
    kill -TERM "$KH_PID"
    wait "$KH_PID" || die "Keyhaven exited with status $?"
    keyhaven_start 1 "$default_sock"
    b=$(since "$t0")
    kh_agent=$AGENT_PID
    process_gone "$old" || die "Keyhaven's old agent $old is still there"
    open_restart_sheet

    t0=$EPOCHREALTIME
    stop_agent "$floor_pid"
    floor_start 1
    c=$(since "$t0")
    floor_pid=$AGENT_PID

    rm -rf -- "$HOME/.keychain"
    t0=$EPOCHREALTIME
    stop_agent "$kc_pid"
    keychain_start 1
    d=$(since "$t0")
    kc_pid=$AGENT_PID

    t0=$EPOCHREALTIME
    stop_agent "$sa_pid"
    sshadd_start 1
    e=$(since "$t0")
    sa_pid=$AGENT_PID

    ((r == 0)) && continue
    rk+=("$a") rq+=("$b") rf+=("$c") rc+=("$d") rs+=("$e")
done
kill "$xdo_pid"
wait "$xdo_pid"
AGENT_PID=$kh_agent
keyhaven_quit agent.env
for pid in "$floor_pid" "$kc_pid" "$sa_pid"; do stop_agent "$pid"; done
rm -rf -- "$floor_env" "$kc_env" "$sa_env" "$HOME/.keychain"

mk=$(median "${rk[@]}") mq=$(median "${rq[@]}") mf=$(median "${rf[@]}")
mc=$(median "${rc[@]}") ms=$(median "${rs[@]}")
rows+=("$(printf '%-22s %9.1f  %s  %s  %s  %s  %8s  %-30s %s' "relaunch, 1 key" \
    "$(awk -v f="$mf" 'BEGIN { print f / 1000 }')" "$(cell - "$mf")" "$(cell "$mk" "$mf")" \
    "$(cell "$mc" "$mf")" "$(cell "$ms" "$mf")" - "<= floor + 60 ms" \
    "$(awk -v k="$mk" -v f="$mf" 'BEGIN { print k - f <= 60000 ? "met" : "MISSED" }')")")
rows+=("$(printf '%-22s %9s  %16s  %s' "  Keyhaven quit, start" "" "" "$(cell "$mq" "$mf")")")
say "  Keyhaven (Restart) ms:      $(ms_list "${rk[@]}")"
say "  Keyhaven (quit, start) ms:  $(ms_list "${rq[@]}")"
say "  floor ms:                   $(ms_list "${rf[@]}")"
say "  keychain ms:                $(ms_list "${rc[@]}")"
say "  ssh-add ms:                 $(ms_list "${rs[@]}")"

# ---------------------------------------------------------------- keyring search
# Keyhaven's keychain search, timed from a trace of the process: from the exit
# of "ssh-agent -c" (the launch has read its output) to the start of the first
# ssh-add, which is the search. strace's seccomp filter stops the program only
# at execve and exit_group, so the search itself runs at full speed. Once the
# first ssh-add has started, Keyhaven is asked to quit: a start that is asked
# to quit adds no further keys, and the thousands of items do not each cost a
# run of ssh-add.
keyhaven_config "$sock"
fifo=$HOME/strace.fifo
mkfifo "$fifo"
SEARCH_US=''
search_run() {
    local tracer fd line pid ts agent='' agentdone='' traced='' seen=''
    strace -f --seccomp-bpf -ttt -qq -e trace=execve,exit_group -e signal=none -o "$fifo" \
        "$app" </dev/null >/dev/null 2>>"$logfile" &
    tracer=$!
    exec {fd}<"$fifo"
    SEARCH_US=''
    while IFS= read -r -t 120 line <&"$fd"; do
        seen+="  ${line:0:110}"$'\n'
        # "PID TIME SYSCALL...", the process id padded with spaces to a width.
        [[ $line =~ ^([0-9]+)\ +([0-9.]+)\  ]] || continue
        pid=${BASH_REMATCH[1]} ts=${BASH_REMATCH[2]}
        [[ -z $traced ]] && traced=$pid
        if [[ $line == *'execve("/usr/bin/ssh-agent"'* ]]; then
            agent=$pid
        elif [[ $pid == "$agent" && -z $agentdone && $line == *exit_group* ]]; then
            agentdone=$ts
        elif [[ -n $agentdone && $line == *'execve("/usr/bin/ssh-add"'* ]]; then
            SEARCH_US=$(($(usec "$ts") - $(usec "$agentdone")))
            kill -TERM "$traced"
            break
        fi
    done
    [[ -n $SEARCH_US ]] || die "no keyring search seen in Keyhaven's trace:"$'\n'"$seen"
    cat <&"$fd" >/dev/null # until Keyhaven and its agent have exited
    exec {fd}<&-
    wait "$tracer" || die "Keyhaven, traced, exited with status $?"
    # The start stopped before the environment file; the agent removed its socket.
    await_gone 30 agent.sock || die "Keyhaven's agent left its socket"
}

search_rounds() {
    local -n out=$1
    local r
    for ((r = 0; r <= rounds; r++)); do
        search_run
        ((r == 0)) || out+=("$SEARCH_US")
    done
}

say "keyring search with 1 item, then $items: $rounds runs each (and one warm-up)"
s1=() sn=()
search_rounds s1
t0=$EPOCHREALTIME
"$fill" "$((items - 1))" "$HOME/.ssh/missing/id_" || die "keyring-fill failed"
fill_s=$(awk -v t="$(($(usec "$EPOCHREALTIME") - $(usec "$t0")))" 'BEGIN { printf "%.1f", t / 1e6 }')
search_rounds sn
say "  search ms, 1 item:      $(ms_list "${s1[@]}")"
say "  search ms, $items items: $(ms_list "${sn[@]}")"

# ---------------------------------------------------------------- table
echo
echo "Time to ready: from just before the start until the agent holds the N keys and the"
echo "environment file names it; relaunch: from the request until the agent holds the key again."
echo "Median of $rounds interleaved rounds, ms (ratio to the floor); pairwise: median of"
echo "Keyhaven/floor within each round. The floor adds the keys one after the other; the"
echo "parallel floor all at once, in whatever order they finish ($(nproc) cores here)."
printf '%-22s %9s  %16s  %16s  %16s  %16s  %8s  %-30s %s\n' "" floor "parallel floor" Keyhaven \
    keychain "ssh-agent+ssh-add" pairwise "target (Keyhaven)" verdict
printf '%s\n' "${rows[@]}"
echo
echo "$qt_line"
echo
echo "Keyring search (Keyhaven, from ssh-agent's exit to the first ssh-add start):"
awk -v a="$(median "${s1[@]}")" -v b="$(median "${sn[@]}")" -v n="$items" -v f="$fill_s" 'BEGIN {
    printf "  1 item: median %.1f ms; %d items: median %.1f ms = %.3f ms an item, %.3f ms for each\n", a / 1000, n, b / 1000, b / 1000 / n, (b - a) / 1000 / (n - 1)
    printf "  item beyond the first (target < 1 ms an item: %s); the %d items stored in %s s\n", b / 1000 / n < 1 ? "met" : "MISSED", n - 1, f }'
echo
awk -v q="$(median "${quits[@]}")" -v e="$(median "${exits[@]}")" \
    -v m="$(printf '%s\n' "${quits[@]}" | sort -g | tail -n1)" \
    -v x="$(printf '%s\n' "${exits[@]}" | sort -g | tail -n1)" -v n="${#quits[@]}" 'BEGIN {
    printf "Quit (SIGTERM until Keyhaven has exited): median %.1f ms, worst %.1f ms over %d runs", e / 1000, x / 1000, n
    printf " (target <= 15 ms: %s);\n", e <= 15000 ? "met" : "MISSED"
    printf "  the agent and the environment file were gone after a median %.1f ms, worst %.1f ms\n", q / 1000, m / 1000 }'
echo
echo "Idle (${idle} s, ${counts[-1]} key(s), X11 on Xvfb, preferences never opened)"
echo "  wake-ups (voluntary + involuntary context switches, all $threads threads): $wakeups" \
    "(target 0: $( ((wakeups == 0)) && echo met || echo MISSED))"
echo "  per thread (voluntary+involuntary): $per_thread"
# kB in /proc are KiB; MB here are 10^6 bytes.
awk -v r="$rss_ready" -v i="$rss_idle" -v h="$hwm" -v q="$rss_qt" 'BEGIN {
    printf "  VmRSS ready %.1f MB, after the window %.1f MB, peak %.1f MB;\n", r * 1.024e-3, i * 1.024e-3, h * 1.024e-3
    printf "  bare Qt app on X11 with a bus name %.1f MB (target <= %.1f MB: %s)\n", q * 1.024e-3, q * 1.024e-3 + 5, (i - q) * 1.024e-3 <= 5 ? "met" : "MISSED" }'
awk -v p="$pss_idle" -v d="$dirty_idle" -v qp="$pss_qt" -v qd="$dirty_qt" 'BEGIN {
    printf "  smaps_rollup after the window: Pss %.1f MB, Private_Dirty %.1f MB;\n", p * 1.024e-3, d * 1.024e-3
    printf "  bare Qt app: Pss %.1f MB, Private_Dirty %.1f MB", qp * 1.024e-3, qd * 1.024e-3
    printf " (Private_Dirty target <= %.1f MB: %s)\n", qd * 1.024e-3 + 1, (d - qd) * 1.024e-3 <= 1 ? "met" : "MISSED" }'

kill "$watch_pid" 2>/dev/null
wait "$watch_pid" 2>/dev/null
exit 0
