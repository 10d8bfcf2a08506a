# Sourced by the setup, test and demo scripts: the Debian packages each needs,
# their installation, and steps that print one line each with their time.

# What the demo builds and runs: the release tool, the launcher with its
# window, the stand-in client, a virtual display, and the accessibility bus
# through which the demo finds the page's buttons by their names.
demo_packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl          # SHA-256 (EVP), TLS, and the openssl tool for certificates
  libsodium-dev               # Ed25519 strict verification, base64
  libcurl4-openssl-dev        # the HTTPS client
  nlohmann-json3-dev          # JSON
  libexpected-dev             # tl::expected under Result<T>
  libcpp-httplib-dev          # the release tool's server
  libwebkit2gtk-4.1-dev libgtk-3-dev   # the window and its embedded page
  xvfb xauth x11-apps imagemagick xdotool   # the window under a virtual display, screenshots
  dbus at-spi2-core python3-gi gir1.2-atspi-2.0   # the page's buttons found by name
)
# What the tests and benchmarks add.
test_packages=(
  git
  libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs                   # chattr, for the tests of an unreplaceable settings file
  chromium                    # the page's browser tests
  osslsigncode                # Authenticode signing of a Windows launcher, and its check in the release tests
)

# as_root CMD...: runs CMD as root, through sudo when this user is not root.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages PKG...: installs the packages that are missing; prints
# which ones it installs.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# step WHAT CMD...: runs CMD with its output appended to $step_log and prints
# "WHAT ... N s" on one line. On failure it prints the log's last lines and
# exits with 1. A shell function given as CMD runs without errexit: it returns
# its failures itself.
step() {
  local what="$1" start=$SECONDS
  shift
  printf '%s ... ' "$what" >&2
  echo "== $what" >>"$step_log"
  if ! "$@" >>"$step_log" 2>&1; then
    printf 'failed after %d s; the last lines of %s:\n' "$((SECONDS - start))" "$step_log" >&2
    tail -n 40 "$step_log" >&2
    exit 1
  fi
  printf '%d s\n' "$((SECONDS - start))" >&2
}
