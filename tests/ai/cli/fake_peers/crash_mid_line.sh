#!/bin/sh
# Ends with code 3 in the middle of a line.
printf '{"type":"system","subtype":"init","session_id":"s-2"}\n{"type":"assistant","message":{"con'
exit 3
