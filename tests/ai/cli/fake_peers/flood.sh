#!/bin/sh
# A line far over any sensible length, many ordinary lines, then the line that counts.
head -c 17000000 /dev/zero | tr '\0' 'a'
printf '\n'
i=0
while [ $i -lt 20000 ]; do
  printf '{"type":"system","subtype":"api_retry","attempt":%d}\n' $i
  i=$((i + 1))
done
printf '{"type":"system","subtype":"init","session_id":"after-flood"}\n'
head -c 3000000 /dev/zero | tr '\0' 'e' >&2
