#!/bin/sh
# Answers and ends, leaving a child behind that holds its output open.
sleep 1000 &
echo $! > "$FAKE_PEER_DIR/child"
echo "the answer"
