#!/usr/bin/env bash
# Prepares the Windows x64 cross build: installs mingw-w64 and Wine from
# Debian, then builds libsodium, OpenSSL 3 (libraries only), libcurl and
# GoogleTest from Debian's source packages into a static sysroot (by default
# ~/.cache/kestrova/windows-sysroot, shared by the user's checkouts), and copies the header-only libraries there. The
# WebView2 SDK (WebView2.h and WebView2Loader.dll) is restored from its NuGet
# package, at the version pinned in cmake/webview2-version.txt, into
# build-windows/webview2-sdk with the .NET SDK's package client.
# Safe to run again: a library is rebuilt only when its source package version
# changed (one stamp file per library).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

. scripts/lib/steps.sh
# The step log: the caller's (scripts/setup.sh) or one of this script's own.
if [ -z "${step_log:-}" ]; then
  mkdir -p build-logs
  step_log="$root/build-logs/setup-windows.log"
  : >"$step_log"
fi

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64            # runs the Windows test binaries
  dpkg-dev          # apt-get source unpacks with dpkg-source
  make perl cmake ninja-build
  autoconf automake libtool   # libsodium's source package carries no configure script
  nlohmann-json3-dev libexpected-dev libcpp-httplib-dev   # header-only, copied
)
step "Windows cross toolchain and Wine" install_packages "${packages[@]}"

# Source packages come from the same suites as the machine's binary packages:
# a deb-src twin of every deb entry of the system's own sources file.
add_source_lists() {
  local src_list=/etc/apt/sources.list.d/kestrova-deb-src.sources
  apt-cache showsrc libsodium 2>/dev/null | grep -q '^Package:' && return 0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      as_root tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      as_root tee /etc/apt/sources.list.d/kestrova-deb-src.list >/dev/null
  fi
  as_root apt-get update -qq
}
step "Debian source lists" add_source_lists

# One sysroot for every checkout of this user (the toolchain file has the same
# default): a new clone reuses it while the source packages keep their
# versions. One setup at a time builds it.
sysroot="${KESTROVA_WINDOWS_SYSROOT:-$HOME/.cache/kestrova/windows-sysroot}"
work="$sysroot-work"
mkdir -p "$sysroot/include" "$sysroot/lib" "$work"
exec 9>"$sysroot.lock"
flock 9
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
jobs=$(nproc)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# The versions apt offers for a source package, newest first. A mirror may list
# a version whose files it no longer has, so fetching tries them in turn.
source_versions() {
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' |
    sort -u | python3 -c '
import sys, subprocess, functools
vs = [l.strip() for l in sys.stdin if l.strip()]
def cmp(a, b):
    if a == b: return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1
print("\n".join(sorted(vs, key=functools.cmp_to_key(cmp), reverse=True)))'
}

# fetch <package>: unpacks the newest fetchable version under $work/<package>
# and prints its version; reuses an unpacked tree of the same version.
fetch() {
  local pkg=$1 v dir
  for v in $(source_versions "$pkg"); do
    dir="$work/$pkg-$v"
    if [ -f "$dir/.unpacked" ]; then echo "$v"; return 0; fi
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq --only-source "$pkg=$v" >/dev/null 2>&1); then
      touch "$dir/.unpacked"
      echo "$v"
      return 0
    fi
  done
  echo "no source of $pkg could be fetched" >&2
  return 1
}

tree_of() { find "$work/$1-$2" -mindepth 1 -maxdepth 1 -type d | head -n 1; }

# current <package>: true when the sysroot holds the newest version apt lists,
# known without fetching the source again.
current() { [ "$(cat "$sysroot/.stamp-$1" 2>/dev/null)" = "$(source_versions "$1" | sed -n 1p)" ]; }

# built <name> <version>: true when the sysroot already holds that version.
built() { [ "$(cat "$sysroot/.stamp-$1" 2>/dev/null)" = "$2" ]; }
stamp() { echo "$2" >"$sysroot/.stamp-$1"; }

build_sodium() {
  local v src
  current libsodium && return 0
  v=$(fetch libsodium) || return 1
  built libsodium "$v" && return 0
  src=$(tree_of libsodium "$v")
  (cd "$src" && { [ -x configure ] || autoreconf -fi; } && ./configure -q --host=$host --prefix="$sysroot" --disable-shared --enable-static \
      --disable-dependency-tracking && make -s -j"$jobs" && make -s install) >"$work/libsodium.log" 2>&1 ||
    { tail -n 40 "$work/libsodium.log"; return 1; }
  stamp libsodium "$v"
}

build_openssl() {
  local v src
  current openssl && return 0
  v=$(fetch openssl) || return 1
  built openssl "$v" && return 0
  src=$(tree_of openssl "$v")
  # Libraries and headers only: no apps' install, no tests, no docs.
  (cd "$src" && env -u CC -u CXX -u AR -u RANLIB ./Configure mingw64 --cross-compile-prefix=$host- \
      --prefix="$sysroot" --libdir=lib no-shared no-tests no-module no-engine no-dso \
    && make -s -j"$jobs" build_libs && make -s install_dev) >"$work/openssl.log" 2>&1 ||
    { tail -n 40 "$work/openssl.log"; return 1; }
  stamp openssl "$v"
}

build_curl() {
  local v src
  current curl && return 0
  v=$(fetch curl) || return 1
  built curl "$v" && return 0
  src=$(tree_of curl "$v")
  # HTTPS through OpenSSL only; the Windows certificate store is reached with
  # CURLSSLOPT_NATIVE_CA at run time, so no CA bundle path is compiled in.
  rm -rf "$work/curl-build"
  cmake -S "$src" -B "$work/curl-build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTROVA_WINDOWS_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$sysroot" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNICODE=ON >"$work/curl.log" 2>&1 &&
  cmake --build "$work/curl-build" >>"$work/curl.log" 2>&1 &&
  cmake --install "$work/curl-build" >>"$work/curl.log" 2>&1 ||
    { tail -n 40 "$work/curl.log"; return 1; }
  stamp curl "$v"
}

build_gtest() {
  local v src
  current googletest && return 0
  v=$(fetch googletest) || return 1
  built googletest "$v" && return 0
  src=$(tree_of googletest "$v")
  rm -rf "$work/googletest-build"
  cmake -S "$src" -B "$work/googletest-build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTROVA_WINDOWS_SYSROOT="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >"$work/googletest.log" 2>&1 &&
  cmake --build "$work/googletest-build" >>"$work/googletest.log" 2>&1 &&
  cmake --install "$work/googletest-build" >>"$work/googletest.log" 2>&1 ||
    { tail -n 40 "$work/googletest.log"; return 1; }
  stamp googletest "$v"
}

# Header-only libraries: the headers only, with CMake package files of our own
# that name the sysroot (Debian's would add /usr/include to the Windows build).
copy_headers() {
  local nl_version ex_version
  nl_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  ex_version=$(dpkg-query -W -f='${Version}' libexpected-dev)
  [ "$(cat "$sysroot/.stamp-headers" 2>/dev/null)" = "$nl_version $ex_version $(source_versions cpp-httplib | sed -n 1p)" ] &&
    return 0
  rm -rf "$sysroot/include/nlohmann" "$sysroot/include/tl"
  cp -r /usr/include/nlohmann /usr/include/tl "$sysroot/include/" || return 1
  # Debian installs cpp-httplib split into a header and a shared library; the
  # source package's own httplib.h is the whole library in one header.
  local hv
  hv=$(fetch cpp-httplib) || return 1
  cp "$(tree_of cpp-httplib "$hv")/httplib.h" "$sysroot/include/" || return 1
  local v=${nl_version%%-*}
  mkdir -p "$sysroot/lib/cmake/nlohmann_json" "$sysroot/lib/cmake/tl-expected"
  cat >"$sysroot/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
  cat >"$sysroot/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$v")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
  cat >"$sysroot/lib/cmake/tl-expected/tl-expectedConfig.cmake" <<EOF
if(NOT TARGET tl::expected)
  add_library(tl::expected INTERFACE IMPORTED)
  set_target_properties(tl::expected PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
  stamp headers "$nl_version $ex_version $hv"
}

# The WebView2 SDK: the NuGet package Microsoft.Web.WebView2, restored by a
# throw-away project with one package reference.
restore_webview2() {
  local v sdk out
  v=$(tr -d '[:space:]' <"$root/cmake/webview2-version.txt")
  sdk="$root/build-windows/webview2-sdk"
  out="$sdk/microsoft.web.webview2/$v"
  [ -f "$out/build/native/include/WebView2.h" ] && [ -f "$out/build/native/x64/WebView2Loader.dll" ] && return 0
  if ! command -v dotnet >/dev/null; then
    cat >&2 <<EOF
The Windows window needs the WebView2 SDK, the NuGet package Microsoft.Web.WebView2 $v.
Its restore needs the .NET SDK's 'dotnet' command, which this machine lacks. Either
install the .NET SDK and run this script again, or unpack that package (a .nupkg is a
zip file) so that this file exists:
  $out/build/native/include/WebView2.h
Without the Windows suite, run the tests with KESTROVA_WINDOWS=0.
EOF
    return 1
  fi
  local project="$root/build-windows/webview2-restore"
  local framework
  framework="net$(dotnet --version | cut -d. -f1).0"
  rm -rf "$project" && mkdir -p "$project"
  cat >"$project/restore.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$framework</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$v]" /></ItemGroup>
</Project>
EOF
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$project/restore.csproj" --packages "$sdk" >"$project/restore.log" 2>&1 ||
    { tail -n 40 "$project/restore.log"; echo "The WebView2 SDK could not be restored (above)." >&2; return 1; }
  [ -f "$out/build/native/include/WebView2.h" ] ||
    { echo "The restored WebView2 package has no $out/build/native/include/WebView2.h" >&2; return 1; }
}

total=$SECONDS
step "WebView2 SDK (NuGet)" restore_webview2
step "Windows sysroot: libsodium" build_sodium
step "Windows sysroot: OpenSSL" build_openssl
step "Windows sysroot: curl" build_curl
step "Windows sysroot: GoogleTest" build_gtest
step "Windows sysroot: header-only libraries" copy_headers
echo "Windows sysroot ready in $((SECONDS - total)) s: $sysroot" >&2
