#!/bin/sh
# Starts a child in its group, writes a session id, then a line whose text is not
# UTF-8, then stays alive writing nothing more: only a kill ends it.
sleep 1000 &
echo $! > "$FAKE_PEER_DIR/child"
printf '{"type":"system","subtype":"init","session_id":"s-1"}\n'
printf '{"type":"assistant","message":{"content":[{"type":"text","text":"\377\376"}]}}\n'
wait
