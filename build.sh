#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   ./build.sh          install what is missing, fetch the pinned dependencies, build
#   ./build.sh demo     ... then transcribe jfk.wav with the generated test model
#   ./build.sh test     ... then run the whole test suite
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD_DIR:-build}

# Debian packages the build needs, installed only when missing.
missing=()
for pkg in build-essential cmake libgtest-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "build.sh: installing ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

scripts/fetch-deps
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"

case "${1:-}" in
    "") ;;
    demo) "$build/murmuro-transcribe" "$build/models/basic.bin" .deps/jfk.wav ;;
    test) ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ;;
    *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac
