#!/bin/sh
# Prints a little, then never ends on its own (nor does its child).
echo $$ > "$FAKE_PEER_DIR/pid"
echo "working"
sleep 1000 &
echo $! > "$FAKE_PEER_DIR/child"
wait
