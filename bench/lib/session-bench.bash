# shellcheck shell=bash
# The benchmarks proper. bench/run runs this file inside the session fixture
# (tests/fixture/session.sh --xvfb): a temporary home, a private bus with an
# unlocked GNOME Keyring, an Xvfb display. Nothing here reaches the user's own
# bus, keyring, agent or files.
#
#   bash session-bench.bash APP FLOOR QT_START ROUNDS IDLE_SECONDS KEYS...
#
# KEYS are the key counts of the time-to-ready rounds (for example 1 10 50).
# QT_START is bench/qt-start's program: with the first key count, each round
# also times it, for the share of Qt's own start-up.
# Prints the results table on standard output; progress goes to standard error.

set -uo pipefail
export LC_ALL=C

app=$1 floor=$2 qtstart=$3 rounds=$4 idle=$5
shift 5
counts=("$@")

say() { printf 'bench: %s\n' "$*" >&2; }
die() {
    say "$*"
    [[ -s ${logfile-} ]] && { say "Keyhaven's log:"; cat -- "$logfile" >&2; }
    exit 1
}

# Keyhaven runs on X11 here, as on most desktops.
export QT_QPA_PLATFORM=xcb
[[ -n ${DISPLAY-} ]] || die "no display: run me through bench/run"

run=$HOME/run              # the agent's socket and the environment file, alone in here
sock=$run/agent.sock
envfile=$run/agent.env
logfile=$HOME/keyhaven.log # Keyhaven's standard error
mkdir -p "$run" "$HOME/.ssh" "$XDG_CONFIG_HOME/Keyhaven"
chmod 700 "$run" "$HOME/.ssh"
printf '[General]\nSocketPath=%s\nEnvFile=%s\nEnvShell=csh\n' "$sock" "$envfile" \
    >"$XDG_CONFIG_HOME/Keyhaven/Keyhaven.conf"

max=0
for n in "${counts[@]}"; do ((n > max)) && max=$n; done

# ---------------------------------------------------------------- keys
# Passphrases live only in this shell's memory (never exported) and in the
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
# One inotifywait for the whole run watches the folder of the socket and the
# environment file; both sides are observed by the same reader, so its cost
# is the same for both.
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
# /proc with builtins only; used right after the agent removed its socket,
# which it does as its last act.
process_gone() {
    local stat
    IFS= read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    [[ ${stat%% *} == Z ]]
}

usec() { local t=${1/./}; echo $((10#$t)); }

# ready_check N: the agent on the socket holds N keys and the file names it;
# prints the agent's pid. (Runs after the time was taken.)
ready_check() {
    local n=$1 have content pid
    content=$(<"$envfile") || return 1
    [[ $content == *"SSH_AUTH_SOCK $sock;"* ]] || { say "env file: $content"; return 1; }
    pid=${content#*SSH_AGENT_PID }
    pid=${pid%%;*}
    have=$(SSH_AUTH_SOCK=$sock ssh-add -l 2>/dev/null | grep -c ED25519)
    ((have == n)) || { say "the agent holds $have keys, not $n"; return 1; }
    echo "$pid"
}

# Results of one run.
READY_US='' QUIT_US='' EXIT_US='' AGENT_PID='' KH_PID=''

# keyhaven_start N: starts Keyhaven and waits until it is ready.
keyhaven_start() {
    local n=$1 t0
    t0=$EPOCHREALTIME
    "$app" </dev/null >/dev/null 2>>"$logfile" &
    KH_PID=$!
    await $((30 + 2 * n)) agent.env MOVED_TO CLOSE_WRITE || die "Keyhaven did not become ready"
    READY_US=$(($(usec "$T") - $(usec "$t0")))
    AGENT_PID=$(ready_check "$n") || die "Keyhaven's agent is not as expected"
}

# keyhaven_quit: SIGTERM, then until no agent and no environment file.
keyhaven_quit() {
    local t0 spins=0 status
    t0=$EPOCHREALTIME
    kill -TERM "$KH_PID"
    await_gone 30 agent.env agent.sock || die "Keyhaven left the socket or the env file"
    until process_gone "$AGENT_PID"; do
        ((++spins < 10000000)) || die "the agent $AGENT_PID is still there"
    done
    QUIT_US=$(($(usec "$EPOCHREALTIME") - $(usec "$t0")))
    wait "$KH_PID"
    status=$?
    EXIT_US=$(($(usec "$EPOCHREALTIME") - $(usec "$t0")))
    ((status == 0)) || die "Keyhaven exited with status $status"
}

# floor_run N: the floor script, then its agent stopped and its file removed.
floor_run() {
    local n=$1 t0 fpid
    t0=$EPOCHREALTIME
    sh "$floor" "$sock" "$envfile" "${keys[@]:0:n}" \
        < <(printf '%s\n' "${pws[@]:0:n}") >/dev/null 2>>"$logfile" &
    fpid=$!
    await $((30 + 2 * n)) agent.env CLOSE_WRITE MOVED_TO || die "the floor script did not finish"
    READY_US=$(($(usec "$T") - $(usec "$t0")))
    AGENT_PID=$(ready_check "$n") || die "the floor's agent is not as expected"
    wait "$fpid" || die "the floor script failed"
    kill -TERM "$AGENT_PID"
    rm -f -- "$envfile"
    await_gone 30 agent.env agent.sock || die "the floor's agent left its socket"
    until process_gone "$AGENT_PID"; do :; done
}

# qtstart_run: a bare Qt application, from its start to its event loop.
qtstart_run() {
    local t0 qpid
    t0=$EPOCHREALTIME
    "$qtstart" "$run/qt.ready" </dev/null >/dev/null 2>>"$logfile" &
    qpid=$!
    await 30 qt.ready MOVED_TO || die "qt-start did not write its file"
    READY_US=$(($(usec "$T") - $(usec "$t0")))
    wait "$qpid" || die "qt-start failed"
    rm -f -- "$run/qt.ready"
    await_gone 30 qt.ready || die "qt.ready stayed"
}

# median VALUE...: the median (the mean of the middle two for an even count).
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ---------------------------------------------------------------- time to ready
declare -A target=([1]=1.50 [10]=1.12 [50]=1.10)
rows=()
quits=() exits=() qt=()
for n in "${counts[@]}"; do
    say "time to ready with $n key(s): $rounds interleaved rounds (and one warm-up)"
    keyring_holds "$n"
    kh=() fl=() pair=()
    for ((r = 0; r <= rounds; r++)); do
        keyhaven_start "$n"
        a=$READY_US
        keyhaven_quit
        floor_run "$n"
        b=$READY_US
        if [[ $n == "${counts[0]}" ]]; then
            qtstart_run
            ((r == 0)) || qt+=("$READY_US")
        fi
        ((r == 0)) && continue # warm-up: caches, first start of the keyring search
        kh+=("$a") fl+=("$b")
        pair+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
        quits+=("$QUIT_US") exits+=("$EXIT_US")
    done
    mk=$(median "${kh[@]}")
    mf=$(median "${fl[@]}")
    mp=$(median "${pair[@]}")
    rows+=("$(awk -v n="$n" -v k="$mk" -v f="$mf" -v p="$mp" -v t="${target[$n]-}" 'BEGIN {
        r = k / f
        verdict = t == "" ? "-" : (r <= t ? "met" : "MISSED")
        printf "%5d  %11.1f  %11.1f  %6.3f  %8.3f  %6s  %7s  %8.2f\n",
            n, k / 1000, f / 1000, r, p, t == "" ? "-" : t, verdict, (k - f) / 1000 / n }')")
    if [[ $n == "${counts[0]}" ]]; then
        qt_line=$(awk -v q="$(median "${qt[@]}")" -v k="$mk" -v f="$mf" -v n="$n" 'BEGIN {
            printf "Bare Qt start (QApplication on xcb, a bus name, event loop running): median %.1f ms;\n", q / 1000
            printf "  Keyhaven minus floor minus bare Qt start at %d key(s): %.1f ms (Secret Service search, launch, file)", n, (k - f - q) / 1000 }')
    fi
    say "  Keyhaven ms: $(printf '%s ' "${kh[@]}" | awk '{ for (i = 1; i <= NF; i++) printf "%.1f ", $i / 1000 }')"
    say "  floor ms:    $(printf '%s ' "${fl[@]}" | awk '{ for (i = 1; i <= NF; i++) printf "%.1f ", $i / 1000 }')"
done

# ---------------------------------------------------------------- idle
say "idle: Keyhaven with ${counts[-1]} key(s), ${idle} s window"
# counters PID: "tid comm voluntary nonvoluntary" for each thread.
counters() {
    local task line comm vol invol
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

keyhaven_start "${counts[-1]}"
rss_ready=$(status_kb "$KH_PID" VmRSS)
before=$(counters "$KH_PID")
sleep "$idle" # the measurement window
after=$(counters "$KH_PID")
rss_idle=$(status_kb "$KH_PID" VmRSS)
hwm=$(status_kb "$KH_PID" VmHWM)
keyhaven_quit
threads=$(wc -l <<<"$after")
wakeups=$(awk 'NR == FNR { v[$1] = $3 + $4; next }
    { s += $3 + $4 - ($1 in v ? v[$1] : 0) } END { print s + 0 }' \
    <(echo "$before") <(echo "$after"))
per_thread=$(awk 'NR == FNR { v[$1] = $3; w[$1] = $4; next }
    { printf "%s%s:%d+%d", sep, $2, $3 - v[$1], $4 - w[$1]; sep = " " }' \
    <(echo "$before") <(echo "$after"))

# ---------------------------------------------------------------- table
echo
echo "Time to ready (start of the process until the agent holds N keys and the env file names it)"
echo "median of $rounds interleaved runs per row, milliseconds"
echo " keys     Keyhaven        floor   ratio  pairwise  target  verdict  extra ms/key"
printf '%s\n' "${rows[@]}"
echo
echo "$qt_line"
echo
awk -v q="$(median "${quits[@]}")" -v e="$(median "${exits[@]}")" \
    -v m="$(printf '%s\n' "${quits[@]}" | sort -g | tail -n1)" -v n="${#quits[@]}" 'BEGIN {
    printf "Quit (SIGTERM until no agent and no env file): median %.1f ms, worst %.1f ms over %d runs;\n", q / 1000, m / 1000, n
    printf "  Keyhaven itself has exited after a median %.1f ms\n", e / 1000 }'
echo
echo "Idle (${idle} s, ${counts[-1]} key(s), X11 on Xvfb, preferences never opened)"
echo "  wake-ups (voluntary + involuntary context switches, all $threads threads): $wakeups  (target 0)"
echo "  per thread (voluntary+involuntary): $per_thread"
# kB in /proc are KiB; MB here are 10^6 bytes.
awk -v r="$rss_ready" -v i="$rss_idle" -v h="$hwm" 'BEGIN {
    printf "  VmRSS ready %.1f MB, after the window %.1f MB, peak %.1f MB  (target < 25 MB: %s)\n",
        r * 1.024e-3, i * 1.024e-3, h * 1.024e-3, i * 1.024e-3 < 25 ? "met" : "MISSED" }'

kill "$watch_pid" 2>/dev/null
wait "$watch_pid" 2>/dev/null
exit 0
