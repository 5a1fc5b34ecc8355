#!/usr/bin/python3
"""Starts kwalletd5 on the session bus with an open wallet "kdewallet" as the
Secret Service's default collection, without any of its dialogs, and prints
the daemon's process id.

    kwallet-open.py LOG

The wallet is made and opened with kwalletd5's own pamOpen call (what the PAM
module does at log-in), given a random key that lives in this process's memory
alone: nobody can open the wallet again once it is closed, as nobody knows the
password of the other keyrings of the test session. kwalletd5 lists as
collections only the wallets that exist when it starts, so a first daemon
makes the wallet and a second one serves it. Its output goes to LOG.
"""

import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib

WALLET = "kdewallet"
TIMEOUT_MS = 20000


def start(log):
    return subprocess.Popen(["kwalletd5"], stdin=subprocess.DEVNULL, stdout=log, stderr=log)


def wait_for_name(bus, name, daemon):
    for _ in range(300):
        if daemon.poll() is not None:
            raise RuntimeError("kwalletd5 ended with status %d" % daemon.returncode)
        owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner", GLib.Variant("(s)", (name,)),
                              GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        if owned.unpack()[0]:
            return
        time.sleep(0.1)
    raise RuntimeError("kwalletd5 did not take the name " + name)


def call(bus, name, path, interface, method, arguments, reply=None):
    return bus.call_sync(name, path, interface, method, arguments,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                         TIMEOUT_MS, None)


def pam_open(bus, key):
    call(bus, "org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet", "pamOpen",
         GLib.Variant("(sayi)", (WALLET, key, 0)))


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    key = os.urandom(56)
    with open(sys.argv[1], "ab") as log:
        maker = start(log)
        wait_for_name(bus, "org.kde.kwalletd5", maker)
        pam_open(bus, key)
        maker.terminate()
        maker.wait(timeout=20)

        daemon = start(log)
        wait_for_name(bus, "org.freedesktop.secrets", daemon)
        pam_open(bus, key)
        collection = "/org/freedesktop/secrets/collection/" + WALLET
        call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.Secret.Service", "SetAlias",
             GLib.Variant("(so)", ("default", collection)))
        # The Secret Service's side of kwalletd5 counts the wallet as locked until it has opened
        # it itself: an unlock whose prompt finds the wallet open already, and shows nothing.
        unlocked = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service", "Unlock",
                        GLib.Variant("(ao)", ([collection],)), "(aoo)")
        prompt = unlocked.unpack()[1]
        if prompt != "/":
            call(bus, "org.freedesktop.secrets", prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                 GLib.Variant("(s)", ("",)))
    print(daemon.pid)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, GLib.Error, subprocess.TimeoutExpired) as error:
        print("kwallet-open.py: %s" % error, file=sys.stderr)
        sys.exit(1)
