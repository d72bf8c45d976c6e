#!/bin/sh
# Copies its standard input to its standard output (the prompt comes back as the answer).
exec cat
