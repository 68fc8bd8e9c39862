#!/bin/sh
# The console's usage line names every option of its man page.
#   console-usage.sh CONSOLE MANPAGE
set -eu
console=$1
manpage=$2
synopsis=$("$console" --help | sed '/^Talks to/,$d')
status=0
options=$(sed -n 's/^\.BI\{0,1\} \\-\\-\([a-z\\-]*\).*/\1/p' "$manpage" | sed 's/\\//g')
for option in $options; do
  case "$synopsis" in
    *"--$option"*) ;;
    *)
      echo "--$option of $manpage is not in the usage line of $console" >&2
      status=1
      ;;
  esac
done
exit $status
