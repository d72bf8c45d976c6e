#!/bin/sh
# Stands in for OpenCode's one-shot run. Logs its arguments, working folder and the
# prompt it read to $FAKE_OPENCODE_LOG. With --format json it answers in JSON lines
# stamped with the session id $FAKE_OPENCODE_SESSION (after a write tool call on
# notes.txt); a --session of "ses_gone" fails as a lost session does. Without it the
# answer is plain text.
log=${FAKE_OPENCODE_LOG:-/dev/null}
sid=${FAKE_OPENCODE_SESSION:-ses_fake}
echo "start $(pwd) $*" >>"$log"
prompt=$(cat)
echo "prompt $prompt" >>"$log"
json=0
resume=
while [ $# -gt 0 ]; do
  case "$1" in
  --format) json=1 ;;
  --session)
    shift
    resume=$1
    ;;
  esac
  shift
done
if [ "$json" = 0 ]; then
  echo "plain answer"
  exit 0
fi
if [ "$resume" = ses_gone ]; then
  printf '{"type":"error","sessionID":"ses_gone","error":{"name":"NotFoundError","data":{"message":"Session not found: ses_gone"}}}\n'
  exit 1
fi
[ -n "$resume" ] && sid=$resume
printf '{"type":"tool_use","sessionID":"%s","part":{"callID":"c1","tool":"write","state":{"input":{"filePath":"notes.txt"}}}}\n' "$sid"
printf '{"type":"text","sessionID":"%s","part":{"text":"json "}}\n' "$sid"
printf '{"type":"text","sessionID":"%s","part":{"text":"answer"}}\n' "$sid"
