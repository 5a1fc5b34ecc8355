#!/bin/sh
# A benchmark peer: keychain, started as its users start it from a login shell's profile
# (eval "$(keychain --eval --quiet KEY...)"), so it starts an ssh-agent of its own and has
# ssh-add load the keys. bench/run starts this without a terminal, with SSH_ASKPASS naming
# bench/askpass, SSH_ASKPASS_REQUIRE=force and a DISPLAY: ssh-add asks the askpass program, which
# reads each passphrase from the keyring.
#
#   peer-keychain.sh ENVFILE KEY...
#
# Once keychain is done, writes ENVFILE in csh syntax as the floor does, so that the harness sees
# every contender become ready the same way.

env=$1
shift

eval "$(SHELL=/bin/sh keychain --eval --quiet --agents ssh "$@")" || exit 1
[ -n "${SSH_AUTH_SOCK-}" ] && [ -n "${SSH_AGENT_PID-}" ] || exit 1

printf 'setenv SSH_AUTH_SOCK %s;\nsetenv SSH_AGENT_PID %s;\n' "$SSH_AUTH_SOCK" "$SSH_AGENT_PID" >"$env"
