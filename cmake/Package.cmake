# Debian package: `cpack -G DEB` in a build tree (packaging/test-deb builds, installs and tries
# one). It holds what cmake/Install.cmake installs, under /usr: the program, its guard and its link, the
# menu entry, AppStream data, the D-Bus service file, the systemd user unit, the icon, the manual
# page, and
# /usr/share/doc/keyhaven/{copyright,changelog.Debian.gz}.
# The menu, icon, AppStream and manual-page caches are refreshed by the triggers of the packages
# that keep them, so the package needs no maintainer scripts.

set(KEYHAVEN_MAINTAINER "The Keyhaven developers <maintainers@keyhaven.org>"
  CACHE STRING "Maintainer of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyhaven)
set(CPACK_PACKAGE_VENDOR "The Keyhaven developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KEYHAVEN_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://keyhaven.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH agent for the desktop session, with passphrases from the keyring")
set(CPACK_PACKAGE_DESCRIPTION [=[
Keyhaven starts one ssh-agent when the desktop session starts and loads the
user's SSH keys into it, with their passphrases taken from the session's
Secret Service keyring (GNOME Keyring, KeePassXC, KWallet). It can publish the
agent's socket and process id in an environment file for shells to source,
and stops the agent and removes that file when the session ends.
]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # keyhaven_<version>-<release>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEYHAVEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries (Qt 6, libsecret, GLib) come from dpkg-shlibdeps (package dpkg-dev). Qt's
# platform plugins (X11 in qt6-qpa-plugins, Wayland in qt6-wayland) are loaded at run time, so
# shlibdeps cannot see them; the agent programs are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client, qt6-qpa-plugins, qt6-wayland")
# A Secret Service to keep the passphrases, a session bus for it (and for the single-instance
# name), secret-tool to store a passphrase, Qt's own translations (its file chooser in the
# user's language, beside Keyhaven's own).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "gnome-keyring | keepassxc | libkf5wallet-bin, default-dbus-session-bus | dbus-session-bus, libsecret-tools, qt6-translations-l10n")

include(CPack)
