#!/usr/bin/env bash
# Generates the locales the tests need into DIR (use it as LOCPATH). Needs the
# locale sources of Debian's "locales" package; no root. A locale that cannot
# be generated is reported here, and the tests that need it are skipped.
set -u
dir=${1:?usage: make-locales.sh DIR}
mkdir -p "$dir"
status=0
for spec in en_US:UTF-8 es_ES:UTF-8 tr_TR:UTF-8 es_ES:ISO-8859-1; do
  name=${spec%%:*}; charset=${spec#*:}
  if ! localedef -i "$name" -f "$charset" "$dir/$name.$charset" 2>/dev/null \
      && [ ! -e "$dir/$name.$charset/LC_CTYPE" ]; then
    echo "make-locales: cannot generate $name.$charset (is the locales package installed?)" >&2
    status=1
  fi
done
touch "$dir/stamp"
# Never fail the build: tests that need a missing locale report themselves skipped.
[ $status -eq 0 ] || echo "make-locales: some test locales are missing" >&2
exit 0
