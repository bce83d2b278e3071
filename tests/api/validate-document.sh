#!/usr/bin/env bash
# Validates docs/openapi.yaml with openapi-spec-validator (.tools/venv) and
# redocly lint (.tools/node, settings in tests/api/redocly.yaml); both are
# installed by scripts/setup. Exit status 0 when both pass.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
document="$repo/docs/openapi.yaml"
validator="$repo/.tools/venv/bin/openapi-spec-validator"
redocly="$repo/.tools/node/node_modules/.bin/redocly"

for f in "$validator" "$redocly"; do
  if [[ ! -x "$f" ]]; then
    echo "validate-document.sh: $f is missing; ./scripts/setup installs it" >&2
    exit 1
  fi
done

status=0
"$validator" "$document" || status=1
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
  "$redocly" lint --config "$repo/tests/api/redocly.yaml" --format stylish "$document" || status=1
exit "$status"
