#!/bin/sh
# Every relative link of README.md and docs/*.md leads to a file or folder
# of the tree (a link's "#part" is not followed).
#   doc-links.sh TOP
set -eu
top=$1
status=0
for page in "$top"/README.md "$top"/docs/*.md; do
  dir=$(dirname "$page")
  links=$(grep -o '\](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/; s/#.*//' | grep -v '^[a-z]*:' || true)
  for link in $links; do
    if [ ! -e "$dir/$link" ]; then
      echo "${page#"$top"/}: no such file: $link" >&2
      status=1
    fi
  done
done
exit $status
