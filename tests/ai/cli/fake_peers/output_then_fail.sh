#!/bin/sh
# Plain output with a line holding an invalid UTF-8 byte between, $FAKE_STDERR on standard error,
# and exit code $FAKE_EXIT.
printf '  first\n\377bad\nsecond  \n'
printf '%s' "$FAKE_STDERR" >&2
exit "${FAKE_EXIT:-0}"
