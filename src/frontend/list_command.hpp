// The `list` command: which supported pianos are installed and which audio outputs exist.
#pragma once

#include "frontend/arguments.hpp"

namespace quillora {

/// Writes one line {"devices": [...], "plugins": [...]} and returns 0; when the output devices
/// cannot be enumerated, reports that error and ends the process with status 1. Options are
/// ignored. Main thread.
int runList(const Arguments& arguments);

/// `presets --plugin <id>`: writes one line {"plugin": id, "presets": [...]} (see `presetsJson`)
/// and returns 0; an unknown or unavailable entry fails the process as `serve` does. Main thread.
int runPresets(const Arguments& arguments);

/// `parameters --plugin <id> [--state <path>]`: instantiates the plug-in, applies the state file when
/// given, writes one line {"plugin": id, "parameters": [...]} (see `parametersJson`) and returns 0;
/// fails the process as `serve` does for an unknown or unavailable entry. Main thread.
int runParameters(const Arguments& arguments);

}  // namespace quillora
