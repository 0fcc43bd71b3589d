#!/usr/bin/python3
"""Stands in for the credential prompt in tests.

Appends its arguments as one JSON line to $SCRIPTED_PROMPT_LOG (with the user
name to fill in, read from the descriptor after "--user-fd", in place of that
number), then answers as
line N of $SCRIPTED_PROMPT_ANSWER says, N being the number of lines the log held
before (the last line holds for later prompts): "cancel" (exit 1), "garbage" (a
malformed answer), or USER TAB PASSWORD TAB 0|1 (user, password, remember).
"""

import json
import os
import sys

args = sys.argv[1:]
logged = list(args)
if "--user-fd" in args:
    at = args.index("--user-fd") + 1
    with os.fdopen(int(args[at]), "rb") as prefilled:
        logged[at] = prefilled.read().decode()
with open(os.environ["SCRIPTED_PROMPT_LOG"], "a+", encoding="utf-8") as log:
    log.seek(0)
    asked = len(log.readlines())
    log.write(json.dumps(logged) + "\n")
with open(os.environ["SCRIPTED_PROMPT_ANSWER"], encoding="utf-8") as f:
    answers = f.read().splitlines()
answer = answers[min(asked, len(answers) - 1)]
if answer == "cancel":
    sys.exit(1)
fd = int(args[args.index("--answer-fd") + 1])
if answer == "garbage":
    os.write(fd, b"no separators here")
    sys.exit(0)
user, password, remember = answer.split("\t")
os.write(fd, user.encode() + b"\0" + password.encode() + b"\0" + remember.encode())
