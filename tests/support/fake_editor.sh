#!/bin/sh
# An editor for tests: records the file it was given, then saves it twice the way many editors do
# (a new file renamed over the old one). Each save waits for its go file in $FAKE_EDITOR_DIR
# ("go1", "go2"); "saved1" and "saved2" mark the saves done; a "quit" file ends it at once.
file="$1"
dir="${FAKE_EDITOR_DIR:?}"
printf '%s\n' "$file" >> "$dir/opened"
n=1
for text in "first save" "second save"; do
  # A test that never sends its go file must not leave this loop behind: give up after 60 s.
  waited=0
  while [ ! -e "$dir/go$n" ]; do
    [ "$waited" -ge 1200 ] || [ -e "$dir/quit" ] && exit 0
    sleep 0.05
    waited=$((waited + 1))
  done
  printf '%s\n' "$text" > "$file.swp$n"
  mv -f "$file.swp$n" "$file"
  : > "$dir/saved$n"
  n=$((n + 1))
done
