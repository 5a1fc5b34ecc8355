#!/bin/sh
# The floor for the time-to-ready benchmark: what any start-up script must do
# at least, with nothing of Keyhaven in it.
#
#   floor.sh SOCKET ENVFILE KEY...
#
# Starts one ssh-agent on SOCKET (C-shell output, as Keyhaven asks for), runs
# ssh-add once per KEY with that key's passphrase on its standard input, then
# writes ENVFILE in csh syntax. The passphrases arrive on this script's
# standard input, one a line in the order of the keys (bench/run feeds them
# through a pipe); each one reaches ssh-add through a pipe from a shell
# variable, never through a command line, the environment or a file.

sock=$1
env=$2
shift 2

out=$(ssh-agent -c -a "$sock") || exit 1
pid=${out#*SSH_AGENT_PID }
pid=${pid%%;*}

# ssh-add reads a passphrase from its standard input only when it has neither
# a terminal (bench/run starts us without one) nor a display to ask on.
unset DISPLAY WAYLAND_DISPLAY SSH_ASKPASS SSH_ASKPASS_REQUIRE
SSH_AUTH_SOCK=$sock
export SSH_AUTH_SOCK

for key; do
    IFS= read -r pw || exit 1
    printf '%s\n' "$pw" | ssh-add "$key" 2>/dev/null || exit 1
done
pw=

printf 'setenv SSH_AUTH_SOCK %s;\nsetenv SSH_AGENT_PID %s;\n' "$sock" "$pid" >"$env"
