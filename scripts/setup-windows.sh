#!/usr/bin/env bash
# Installs the Windows cross compilers and Wine, then builds the Windows dependencies once as
# static libraries into a prefix: OpenSSL, libcurl (HTTP only), GLFW, Dear ImGui (GLFW and
# OpenGL 3 backends) and GoogleTest, from Debian 12's source packages; toml++, nlohmann-json, fmt
# and spdlog are copied from Debian's headers and used header-only.
#
#   scripts/setup-windows.sh                 both steps
#   scripts/setup-windows.sh --packages      the Debian packages only (apt-get, as root or sudo)
#   scripts/setup-windows.sh --dependencies  the dependencies only: installs no package, and fails
#                                            when a package is missing
#
#   PN_WINDEPS_PREFIX  the prefix (default: build-windows/deps), absolute or relative to the
#                      checkout; skipped when it is complete
#   PN_JOBS            parallel build jobs (default: the cores this process may use)
#
# The source packages are fetched through a private apt configuration (its own sources list,
# lists and cache next to the prefix): the machine's apt sources are left as they are.
set -euo pipefail
steps=all
case "${1:-}" in
  "") ;;
  --packages) steps=packages ;;
  --dependencies) steps=dependencies ;;
  *)
    echo "usage: scripts/setup-windows.sh [--packages | --dependencies]" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
prefix=$(in_root "${PN_WINDEPS_PREFIX:-build-windows/deps}")
jobs=${PN_JOBS:-$(nproc)}
stamp_text="pn-windeps 2: openssl (trimmed) curl glfw3 imgui googletest toml++ nlohmann fmt spdlog"
toolchain=$root/cmake/toolchain-mingw64.cmake

packages=(
  g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine64 dpkg-dev cmake ninja-build perl make
  googletest libtomlplusplus-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
  # What the Windows tests use besides Wine: the test key service and its PKI, and the window
  # on Xvfb with Mesa's OpenGL, driven with xdotool, and its fonts.
  python3 python3-cryptography openssl xvfb x11-xserver-utils libgl1-mesa-dri xdotool imagemagick
  fonts-dejavu-core
)
mapfile -t missing < <(missing_packages "${packages[@]}")
if [ "$steps" = dependencies ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup-windows: packages missing: ${missing[*]} (scripts/setup-windows.sh --packages" \
      "installs them)" >&2
    exit 1
  fi
elif [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi
if [ "$steps" = packages ]; then
  echo "setup-windows: packages present"
  exit 0
fi

if [ -f "$prefix/.pn-windeps" ] && [ "$(cat "$prefix/.pn-windeps")" = "$stamp_text" ]; then
  echo "setup-windows: dependencies present in $prefix"
  exit 0
fi

start=$(date +%s)
work=$prefix.work
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"

# --- Source packages through a private apt configuration --------------------------------------
# The archive is the one the machine's own sources use for bookworm; only a deb-src entry is added,
# in a sources list of our own.
debian_uri() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; suites = ""; types = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
          if ($i ~ /^Suites:/) suites = " " $i " "
          if ($i ~ /^Types:/) types = $i
        }
        if (uri != "" && types ~ /deb/ && suites ~ /[ \t]bookworm[ \t]/) { print uri; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) break
        if ($(i + 1) == "bookworm") { print $i; exit }
      }' "$f"
  done
}
uri=$(debian_uri | head -n 1)
if [ -z "$uri" ]; then
  echo "setup-windows: no Debian bookworm archive in the machine's apt sources" >&2
  exit 1
fi
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main
EOF
apt_private=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Sandbox::User=root
)
echo "setup-windows: fetching the source packages"
apt-get "${apt_private[@]}" update -qq
(cd "$work" && apt-get "${apt_private[@]}" source -qq openssl curl glfw3 imgui >/dev/null)
src_dir() {
  local d
  d=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-[0-9]*" | head -n 1)
  [ -n "$d" ] || { echo "setup-windows: source of $1 not unpacked" >&2; exit 1; }
  echo "$d"
}

cmake_cross=(
  -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPN_WINDEPS_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
)

step_time() { echo "setup-windows: $1 built in $(($(date +%s) - $2)) s"; }

# --- OpenSSL: libraries and headers only --------------------------------------------------------
# Left out: what neither the station (AES, CMAC, SHA-2, RSA, P-256, PBKDF2, scrypt, PEM, PKCS#8,
# X.509) nor libcurl's TLS client uses: a quarter less to compile.
openssl_without=(
  no-engine no-comp no-dtls no-srp no-srtp no-sctp no-ssl3 no-nextprotoneg
  no-legacy no-idea no-rc5 no-mdc2 no-whirlpool no-seed no-sm2 no-sm3 no-sm4 no-gost
  no-cms no-ts no-cmp no-ct no-ocsp no-ocb no-siv no-rfc3779 no-ec2m no-aria no-camellia
)
build_openssl() (
  t=$(date +%s)
  {
    cd "$(src_dir openssl)" &&
      ./Configure mingw64 no-shared no-tests "${openssl_without[@]}" \
        --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib &&
      make -j "$jobs" build_libs && make install_dev
  } >"$work/openssl.log" 2>&1 || { tail -n 30 "$work/openssl.log" >&2; exit 1; }
  step_time OpenSSL "$t"
)

# --- libcurl: HTTP(S) only, no compression, IDN, SSH or LDAP ------------------------------------
build_curl() (
  t=$(date +%s)
  {
    cmake -S "$(src_dir curl)" -B "$work/curl-build" "${cmake_cross[@]}" \
      -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
      -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
      -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DENABLE_UNIX_SOCKETS=OFF \
      -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
      -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none &&
      cmake --build "$work/curl-build" -j "$jobs" && cmake --install "$work/curl-build"
  } >"$work/curl.log" 2>&1 || { tail -n 30 "$work/curl.log" >&2; exit 1; }
  step_time curl "$t"
)

# --- GLFW ---------------------------------------------------------------------------------------
build_glfw() (
  t=$(date +%s)
  {
    cmake -S "$(src_dir glfw3)" -B "$work/glfw-build" "${cmake_cross[@]}" \
      -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON &&
      cmake --build "$work/glfw-build" -j "$jobs" && cmake --install "$work/glfw-build"
  } >"$work/glfw.log" 2>&1 || { tail -n 30 "$work/glfw.log" >&2; exit 1; }
  step_time GLFW "$t"
)

# --- Dear ImGui: the core, the GLFW and OpenGL 3 backends and the std::string fields, laid out
# as Debian's package has them (include/imgui/, backends/, misc/cpp/) -----------------------------
build_imgui() (
  t=$(date +%s)
  src=$(src_dir imgui) || exit 1
  inc=$prefix/include/imgui
  mkdir -p "$inc/backends" "$inc/misc/cpp" "$work/imgui-build" || exit 1
  cp "$src"/imgui.h "$src"/imgui_internal.h "$src"/imconfig.h "$src"/imstb_*.h "$inc/" &&
    cp "$src"/backends/imgui_impl_glfw.h "$src"/backends/imgui_impl_opengl3.h \
      "$src"/backends/imgui_impl_opengl3_loader.h "$inc/backends/" &&
    cp "$src"/misc/cpp/imgui_stdlib.h "$inc/misc/cpp/" || exit 1
  objs=()
  pids=()
  for f in imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp \
    backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp misc/cpp/imgui_stdlib.cpp; do
    o=$work/imgui-build/$(basename "$f" .cpp).o
    x86_64-w64-mingw32-g++-posix -O2 -std=c++17 -I"$src" -I"$prefix/include" \
      -c "$src/$f" -o "$o" >>"$work/imgui.log" 2>&1 &
    pids+=($!)
    objs+=("$o")
  done
  for p in "${pids[@]}"; do
    wait "$p" || { tail -n 30 "$work/imgui.log" >&2; exit 1; }
  done
  x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libimgui.a" "${objs[@]}" \
    >>"$work/imgui.log" 2>&1 || { tail -n 30 "$work/imgui.log" >&2; exit 1; }
  step_time "Dear ImGui" "$t"
)

# --- GoogleTest, from the sources Debian's googletest package ships -----------------------------
build_gtest() (
  t=$(date +%s)
  {
    cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_cross[@]}" \
      -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON &&
      cmake --build "$work/gtest-build" -j "$jobs" && cmake --install "$work/gtest-build"
  } >"$work/gtest.log" 2>&1 || { tail -n 30 "$work/gtest.log" >&2; exit 1; }
  step_time GoogleTest "$t"
)

# curl needs OpenSSL; the other chain runs beside it (most of curl's time is its feature checks).
build_openssl_curl() { build_openssl && build_curl; }
build_openssl_curl &
tls_pid=$!
other_rc=0
(build_glfw && build_imgui && build_gtest) || other_rc=$?
tls_rc=0
wait "$tls_pid" || tls_rc=$?
if [ "$tls_rc" -ne 0 ] || [ "$other_rc" -ne 0 ]; then
  echo "setup-windows: a dependency did not build (logs in $work)" >&2
  exit 1
fi

# --- Header-only libraries from Debian's headers (only their own folders) -----------------------
for d in toml++ nlohmann fmt spdlog; do
  cp -r "/usr/include/$d" "$prefix/include/"
done

echo "$stamp_text" >"$prefix/.pn-windeps"
rm -rf "$work"
echo "setup-windows: dependencies built in $prefix in $(($(date +%s) - start)) s ($jobs jobs)"
