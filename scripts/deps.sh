#!/usr/bin/env bash
# Sourced by the other scripts: makes sure Debian's packages that the build,
# the tests and the tool need are installed (Qt 5 and Qt 6: qt6-scxml-dev
# holds Qt 6's StateMachine module). As root it installs what is
# missing; otherwise it prints the apt-get line to run and fails.
LUMETRA_PACKAGES=(g++ make cmake pkg-config qtbase5-dev qtbase5-dev-tools util-linux
                  qt6-base-dev qt6-base-dev-tools qt6-scxml-dev
                  dfu-util python3 fonts-inter xvfb xauth x11-utils imagemagick
                  fontconfig qemu-system-x86 busybox-static cpio gcc-12 xz-utils libelf1
                  clang libclang-rt-14-dev patchelf
                  at-spi2-core python3-pyatspi dbus-x11)
# What the package step (scripts/package_test.sh) needs on top; the package's
# own build dependencies come from debian/control.
LUMETRA_PACKAGE_TOOLS=(dpkg-dev debhelper fakeroot lintian desktop-file-utils appstream
                       librsvg2-bin man-db autopkgtest)

lumetra_ensure_packages() {
    local missing=() p
    for p in "${LUMETRA_PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}" || {
            echo "apt-get install failed" >&2; return 1; }
    else
        echo "Missing packages. Run as root:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
