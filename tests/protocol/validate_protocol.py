#!/usr/bin/python3
"""Validates the protocol the tests saw against the protocol's JSON Schema.

    validate_protocol.py SCHEMA LOG_DIRECTORY
    validate_protocol.py SCHEMA --reset LOG_DIRECTORY

The tests that run the host record every frame it wrote and every command line they wrote to it
(tests/support/protocol_log.cpp), one JSON record a line in LOG_DIRECTORY/<pid>.jsonl. Each frame
must be a compact JSON object with sorted keys, in UTF-8, valid against #/$defs/frame; each command
line must be valid against #/$defs/command. Every record that is not fails, naming the test that
saw it. --reset empties the directory before the tests run.
"""

import json
import pathlib
import shutil
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match


def sorted_pairs(pairs):
    keys = [key for key, _ in pairs]
    if keys != sorted(keys):
        raise ValueError(f"keys not sorted: {keys}")
    return dict(pairs)


def frame_kind(frame):
    """The $defs entry a frame claims to be, by its "event", "ok" or "devices" key."""
    if not isinstance(frame, dict):
        return None
    event = frame.get("event")
    if event == "ready":
        return "renderReady" if "mode" in frame else "serveReady"
    if event is not None:
        return {"rendered": "rendered", "stateSaved": "stateSaved", "error": "error"}.get(event)
    if "ok" in frame:
        return "successReply" if frame["ok"] is True else "failureReply"
    return "list" if "devices" in frame or "plugins" in frame else None


def reason(validators, kind, instance):
    """What is wrong with the instance, or None when it is valid."""
    if validators[kind].is_valid(instance):
        return None
    if kind == "frame":
        claimed = frame_kind(instance)
        if claimed is None:
            return "no kind of frame has these keys and values"
        kind = claimed
    error = best_match(validators[kind].iter_errors(instance))
    where = "/".join(str(part) for part in error.absolute_path) or "(the object)"
    return f"{kind}: {where}: {error.message}"


def main(argv):
    if len(argv) == 4 and argv[2] == "--reset":
        directory = pathlib.Path(argv[3])
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    schema = json.loads(pathlib.Path(argv[1]).read_text(encoding="utf-8"))
    Draft202012Validator.check_schema(schema)
    validators = {
        kind: Draft202012Validator({"$ref": f"#/$defs/{kind}", "$defs": schema["$defs"]})
        for kind in schema["$defs"]
    }
    counts = {"frame": 0, "command": 0}
    failures = []
    for log in sorted(pathlib.Path(argv[2]).glob("*.jsonl")):
        for number, text in enumerate(log.read_text(encoding="utf-8").split("\n"), 1):
            if not text:
                continue
            record = json.loads(text)
            kind, test, line = record["kind"], record["test"], record["text"]
            counts[kind] += 1
            problem = None
            try:
                if record.get("invalidUtf8"):
                    problem = "not UTF-8"
                    if kind == "command":
                        problem = None  # the host reads invalid bytes as U+FFFD
                instance = json.loads(line, object_pairs_hook=sorted_pairs if kind == "frame" else None)
                problem = problem or reason(validators, kind, instance)
            except ValueError as error:
                problem = f"not JSON with sorted keys: {error}" if kind == "frame" else f"not JSON: {error}"
            if problem:
                failures.append(f"{test}: {kind} {line[:300]!r}\n    {problem}\n    ({log.name}:{number})")
    for failure in failures:
        print(failure)
    print(f"protocol schema: {counts['frame']} frames and {counts['command']} command lines checked, "
          f"{len(failures)} not described by doc/protocol.schema.json")
    if counts["frame"] == 0:
        print("protocol schema: no frame was recorded, so nothing was checked")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
