#!/bin/sh
# Closes its standard output and error at once and keeps running (with a child in
# its group) until killed.
echo $$ > "$FAKE_PEER_DIR/pid"
exec >/dev/null 2>&1
sleep 1000 &
echo $! > "$FAKE_PEER_DIR/child"
wait
