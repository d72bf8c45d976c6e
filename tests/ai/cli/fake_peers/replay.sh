#!/bin/sh
# Answers the first input line with the recorded output in $FAKE_REPLAY at once,
# then waits for the end of its input, as Claude Code does between turns.
read -r line
cat "$FAKE_REPLAY"
cat >/dev/null
