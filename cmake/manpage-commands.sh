#!/bin/sh
# Writes a help2man include file with a COMMANDS section holding the help of
# each subcommand that `zoravel --help` lists, so the man page shows every
# command's options and not only the global ones.
# Usage: manpage-commands.sh ZORAVEL OUTPUT
set -eu
zoravel=$1
out=$2
subcommands=$("$zoravel" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}')
{
  echo "[COMMANDS]"
  for sub in $subcommands; do
    [ "$sub" = help ] && continue
    echo ".SS \"zoravel $sub\""
    "$zoravel" "$sub" --help | awk '
      function roff(t) {
        gsub(/\\/, "\\e", t); gsub(/-/, "\\-", t)
        if (t ~ /^[.\047]/) t = "\\&" t
        return t
      }
      /^$/ { next }
      /^Usage: / { print ".PP"; print roff($0); next }
      /^[A-Z][a-z]+:$/ { print ".PP"; print "\\fB" roff($0) "\\fR"; next }
      /^  [^ ]/ {
        line = substr($0, 3)
        split_at = match(line, /  +/)
        print ".TP"
        if (split_at) {
          print "\\fB" roff(substr(line, 1, split_at - 1)) "\\fR"
          print roff(substr(line, split_at + RLENGTH))
          open_item = 0
        } else {
          print "\\fB" roff(line) "\\fR"
          open_item = 1
        }
        next
      }
      /^   / {
        sub(/^ +/, "")
        if (!open_item) print ".br"
        print roff($0)
        open_item = 0
        next
      }
      { print ".PP"; print roff($0) }
    '
  done
} > "$out"
