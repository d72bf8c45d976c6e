#!/bin/sh
# Stands in for Claude Code in stream-json mode. Logs its arguments and every turn to
# $FAKE_CLAUDE_LOG. Each user turn gets the session id $FAKE_CLAUDE_SESSION and a
# result; a turn whose text holds PLEASE-ASK first asks to use the Write tool and
# answers "allowed" or "denied" by the reply it gets. While $FAKE_CLAUDE_HOLD names a
# FIFO, each turn waits for a line from it before it answers.
log=${FAKE_CLAUDE_LOG:-/dev/null}
sid=${FAKE_CLAUDE_SESSION:-sess-1}
hold=${FAKE_CLAUDE_HOLD:-}
echo "start $$ $*" >>"$log"
n=0
while IFS= read -r line; do
  case "$line" in
  *'"type":"user"'*)
    n=$((n + 1))
    echo "turn $n" >>"$log"
    if [ -n "$hold" ] && [ -p "$hold" ]; then IFS= read -r _ <"$hold"; fi
    printf '{"type":"system","subtype":"init","session_id":"%s"}\n' "$sid"
    case "$line" in
    *PLEASE-ASK*)
      printf '{"type":"control_request","request_id":"req-%s","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"notes.txt"}}}\n' "$n"
      IFS= read -r answer || exit 0
      echo "answer $answer" >>"$log"
      case "$answer" in
      *'"behavior":"allow"'*) reply="allowed" ;;
      *) reply="denied" ;;
      esac
      ;;
    *) reply="reply $n" ;;
    esac
    printf '{"type":"result","subtype":"success","is_error":false,"result":"%s","session_id":"%s"}\n' "$reply" "$sid"
    ;;
  esac
done
