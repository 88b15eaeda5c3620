#!/usr/bin/env bash
# Brings every build dependency onto a Debian bookworm machine.
#
# Debian packages come from the machine's own apt sources. QuickJS-ng and
# ada-url are not in bookworm: their sources are taken from Debian's
# "unstable" suite through a private apt configuration under .deps/apt, so the
# machine's own apt configuration is never touched. Idempotent: a second run
# with everything present does no network work.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"

packages=(
  cmake ninja-build g++ pkg-config ccache mold patch
  libasio-dev nlohmann-json3-dev libre2-dev libsodium-dev libssl-dev
  libpng-dev zlib1g-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev nodejs
  chromium
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm may come with the machine's Node.js rather than as a Debian package.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

qjs_dir="$deps/quickjs-ng"
ada_dir="$deps/ada"
# Our fixes to QuickJS-ng (the patch file says which and why). The sources
# carry a stamp of the patch applied to them, which the build checks.
qjs_patch="$root/scripts/patches/quickjs-ng.patch"
qjs_stamp="$qjs_dir/.tovrin-patch"
qjs_patch_sum=$(sha256sum < "$qjs_patch" | cut -d' ' -f1)

patch_qjs() {
  # Sources that hold the patch already (a stamp lost) only get the stamp.
  if ! patch -d "$qjs_dir" -p1 -R -s -f --dry-run < "$qjs_patch" >/dev/null 2>&1; then
    if ! patch -d "$qjs_dir" -p1 -N -s -r - --no-backup-if-mismatch < "$qjs_patch"; then
      echo "deps: scripts/patches/quickjs-ng.patch does not apply to $qjs_dir" >&2
      exit 1
    fi
  fi
  echo "$qjs_patch_sum" > "$qjs_stamp"
  echo "deps: QuickJS-ng patched" >&2
}

# The sources from the package in .deps/apt/download, patched.
unpack_qjs() {
  rm -rf "$apt_dir/qjs" && mkdir -p "$apt_dir/qjs"
  dpkg -x "$(compgen -G "$apt_dir/download/qjs-src_*.deb" | head -n 1)" "$apt_dir/qjs"
  rm -rf "$qjs_dir" && cp -r "$apt_dir/qjs/usr/src/quickjs-ng" "$qjs_dir"
  patch_qjs
}

apt_dir="$deps/apt"
if [ -f "$qjs_dir/quickjs.c" ] && [ "$(cat "$qjs_stamp" 2>/dev/null)" != "$qjs_patch_sum" ]; then
  if [ -f "$qjs_stamp" ]; then
    # Another version of the patch: start again from the fetched sources.
    rm -rf "$qjs_dir"
  else
    # Sources fetched before the patch existed.
    patch_qjs
  fi
fi
if [ ! -f "$qjs_dir/quickjs.c" ] && compgen -G "$apt_dir/download/qjs-src_*.deb" >/dev/null; then
  unpack_qjs
fi
if [ -f "$qjs_dir/quickjs.c" ] && [ -f "$ada_dir/CMakeLists.txt" ]; then
  exit 0
fi

# Private apt configuration for the "unstable" suite, on the mirror the
# machine already uses.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '
    /^Types:/ { deb = ($0 ~ /deb/) }
    /^URIs:/ && deb && $2 !~ /security/ { print $2; exit }
  ' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "deps: no Debian mirror found in the machine's apt sources" >&2
  exit 1
fi

mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/download"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$apt_dir/sources.list" <<SRC
deb [signed-by=$keyring] $mirror unstable main
deb-src [signed-by=$keyring] $mirror unstable main
SRC
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::archives=$apt_dir/archives"
  -o "APT::Get::List-Cleanup=0"
  -o "APT::Sandbox::User=root"
  -qq
)
apt-get "${apt_opts[@]}" update

cd "$apt_dir/download"
if [ ! -f "$qjs_dir/quickjs.c" ]; then
  rm -f qjs-src_*.deb
  apt-get "${apt_opts[@]}" download qjs-src
  unpack_qjs
fi
if [ ! -f "$ada_dir/CMakeLists.txt" ]; then
  rm -f ada-url_*
  apt-get "${apt_opts[@]}" source --download-only ada-url
  rm -rf "$ada_dir" && mkdir -p "$ada_dir"
  tar -xzf ada-url_*.orig.tar.gz -C "$ada_dir" --strip-components=1
fi
echo "deps: QuickJS-ng and ada-url sources ready in $deps" >&2
