#!/bin/sh
# The parallel floor for the time-to-ready benchmark: the floor (floor.sh), but
# every ssh-add at once, and the order in which they finish, and so the order
# of the keys in the agent, ignored. The least that loading several keys at
# once can take on this machine.
#
#   floor-parallel.sh SOCKET ENVFILE KEY...
#
# The passphrases arrive as for floor.sh, one a line on standard input, and
# each one reaches its ssh-add through a pipe from a shell variable.

sock=$1
env=$2
shift 2

out=$(ssh-agent -c -a "$sock") || exit 1
pid=${out#*SSH_AGENT_PID }
pid=${pid%%;*}

unset DISPLAY WAYLAND_DISPLAY SSH_ASKPASS SSH_ASKPASS_REQUIRE
SSH_AUTH_SOCK=$sock
export SSH_AUTH_SOCK

adds=
for key; do
    IFS= read -r pw || exit 1
    printf '%s\n' "$pw" | ssh-add "$key" 2>/dev/null &
    adds="$adds $!"
done
pw=
for add in $adds; do
    wait "$add" || exit 1
done

printf 'setenv SSH_AUTH_SOCK %s;\nsetenv SSH_AGENT_PID %s;\n' "$sock" "$pid" >"$env"
