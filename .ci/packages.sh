# Debian packages the project needs: the one place to add one.
# Sourced by ./test and ./run; both install only what is missing.

# What the Linux release build (and so ./run) needs.
VADRO_RUN_PACKAGES=(
  cmake ninja-build g++
  googletest libgtest-dev libgmock-dev
  libfltk1.3-dev
  libboost-context-dev                  # the light threads' switch
)

# Everything ./test builds and runs on top of that.
VADRO_TEST_PACKAGES=(
  "${VADRO_RUN_PACKAGES[@]}"
  clang libclang-rt-14-dev              # libFuzzer
  g++-mingw-w64-x86-64 g++-mingw-w64-i686
  wine wine64
  xvfb xauth xdotool imagemagick        # windows under a virtual display, screenshots
  tesseract-ocr                         # reads the Linux message box's text off its screenshot
  python3 libx11-6 libxfixes3           # the Windows window test's driver
  dpkg-dev file lintian desktop-file-utils mandoc groff-base man-db  # the package checks
  devscripts appstream                  # hardening-check, appstreamcli validate
  systemd                               # systemd-analyze for the service unit's checks
)

# vadro_install_packages PKG...: installs those not installed yet.
vadro_install_packages() {
  local installed missing=() p
  # Quick path without starting dpkg: every installed package has its file list.
  for p in "$@"; do
    [ -e "/var/lib/dpkg/info/$p.list" ] || [ -e "/var/lib/dpkg/info/$p:amd64.list" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  missing=()
  installed=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "$@" 2>/dev/null |
              awk -F'|' '$1 ~ /^ii/ { print $2 }')
  for p in "$@"; do
    grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "Not root: install them with apt-get and run again." >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2 &&
    apt-get install -y -q "${missing[@]}" >&2
}
