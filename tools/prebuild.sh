#!/usr/bin/env bash
# Builds the add-on as it ships, into prebuilds/<platform>-<arch>/ where the
# loader looks (npm pack runs this first, through prepack). Arguments: the
# targets; by default this machine's, and on linux-x64 also linux-arm64 and
# win32-x64 when Debian's cross compilers (g++-aarch64-linux-gnu,
# g++-mingw-w64-x86-64) are installed; a target left out is named, with the
# package that would build it. Binaries for other systems (the workflows'
# macOS, musl and MSVC builds) that were put into prebuilds/ are left as they
# are and ship too.
#
# TREEWATCH_PREBUILDS_READY=1 builds nothing and packs what prebuilds/
# holds, as the release workflow does with the binaries its jobs built and
# tested on their own systems.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TREEWATCH_PREBUILDS_READY:-}" = 1 ]; then
  echo "prebuild: building nothing, packing what prebuilds/ holds (TREEWATCH_PREBUILDS_READY)"
  for file in prebuilds/*/*.node; do
    [ -f "$file" ] || { echo "prebuild: prebuilds/ holds no binary" >&2; exit 1; }
    echo "prebuild: $file ($(wc -c <"$file" | tr -d ' ') bytes)"
  done
  exit 0
fi
host=$(node -p 'process.platform + "-" + process.arch')
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("$host")
  if [ "$host" = linux-x64 ]; then
    if command -v aarch64-linux-gnu-g++ >/dev/null; then
      targets+=(linux-arm64)
    else
      echo "prebuild: linux-arm64 left out: no aarch64-linux-gnu-g++ (Debian's g++-aarch64-linux-gnu)"
    fi
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
      targets+=(win32-x64)
    else
      echo "prebuild: win32-x64 left out: no x86_64-w64-mingw32-g++-posix (Debian's g++-mingw-w64-x86-64)"
    fi
  fi
fi
echo "prebuild: building ${targets[*]}"

for target in "${targets[@]}"; do
  args=(-DCMAKE_BUILD_TYPE=Release -DTREEWATCH_PORTABLE=ON -DTREEWATCH_WERROR=ON
        -DTREEWATCH_TESTS=OFF -DTREEWATCH_BENCH=OFF)
  case "$host>$target" in
    "$target>$target") ;;
    "linux-x64>linux-arm64")
      args+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
             -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++) ;;
    # Debian's mingw-w64 (npm run build:windows).
    "linux-x64>win32-x64")
      args+=(-DCMAKE_TOOLCHAIN_FILE=tools/windows/mingw-w64-x86_64.cmake) ;;
    *) echo "prebuild: cannot build $target on $host" >&2; exit 1 ;;
  esac
  build=build-prebuild-$target
  echo "prebuild: $target in $build"
  # One folder for the add-on whatever the generator (Visual Studio's adds
  # its configuration's name otherwise).
  # (Git's bash on Windows gives CMake the folder in Windows' own form.)
  here=$(pwd -W 2>/dev/null || pwd)
  cmake -S . -B "$build" "${args[@]}" -DTREEWATCH_ADDON_DIR="$here/$build/addon" >/dev/null
  cmake --build "$build" --target treewatch_addon --config Release \
    --parallel "${TREEWATCH_JOBS:-$(getconf _NPROCESSORS_ONLN)}" >/dev/null
  # The tags tell the loader what the binary fits: any Node.js through
  # Node-API, and on Linux the C library, glibc or musl.
  name=treewatch.napi.node
  case "$target" in
    linux-*)
      # The build's own test of its C library: Alpine's is musl, whose
      # programs load no glibc binary.
      if grep -q '^TREEWATCH_GLIBC:INTERNAL=1$' "$build/CMakeCache.txt"; then
        name=treewatch.napi.glibc.node
      else
        name=treewatch.napi.musl.node
      fi ;;
    win32-*) name=treewatch.node ;;
  esac
  mkdir -p "prebuilds/$target"
  cp "$build/addon/treewatch.node" "prebuilds/$target/$name"
  echo "prebuild: prebuilds/$target/$name ($(wc -c <"prebuilds/$target/$name" | tr -d ' ') bytes)"
done
