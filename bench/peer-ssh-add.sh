#!/bin/sh
# A benchmark peer: an ssh-agent on a fixed socket, then one ssh-add with every key path, as
# users of a user-service agent do (the service starts "ssh-agent -a SOCKET", the session runs
# "ssh-add KEY..."). bench/run starts this without a terminal, with SSH_ASKPASS naming
# bench/askpass, SSH_ASKPASS_REQUIRE=force and a DISPLAY: ssh-add asks the askpass program, which
# reads each passphrase from the keyring.
#
#   peer-ssh-add.sh SOCKET ENVFILE KEY...
#
# Once ssh-add is done, writes ENVFILE in csh syntax as the floor does, so that the harness sees
# every contender become ready the same way.

sock=$1
env=$2
shift 2

out=$(ssh-agent -c -a "$sock") || exit 1
pid=${out#*SSH_AGENT_PID }
pid=${pid%%;*}

SSH_AUTH_SOCK=$sock ssh-add "$@" 2>/dev/null || exit 1

printf 'setenv SSH_AUTH_SOCK %s;\nsetenv SSH_AGENT_PID %s;\n' "$sock" "$pid" >"$env"
