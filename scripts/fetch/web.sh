#!/usr/bin/env bash
# Installs the pages' npm packages (web/package-lock.json) into web/node_modules.
# Skips the install when node_modules already matches the lock file.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
web=$repo/web
[ -f "$web/package-lock.json" ] || exit 0
stamp=$web/node_modules/.tolva-lock.sha256
want=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "[fetch/web] npm packages present"
  exit 0
fi
echo "[fetch/web] installing npm packages for the pages"
(cd "$web" && npm ci --no-audit --no-fund)
# esbuild's own install step is skipped by npm here; its binary comes from
# @esbuild/linux-x64, so check that it runs.
(cd "$web" && node -e "require('esbuild').transformSync('let a = 1')" >/dev/null)
echo "$want" > "$stamp"
