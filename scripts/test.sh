#!/usr/bin/env bash
# The test command: installs what the build and the tests need, checks that the
# folders of filter/ include one another only downward, builds everything into
# build/bin/ and runs every test with CTest (the layering check among them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
python3 scripts/check-layering.py
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
