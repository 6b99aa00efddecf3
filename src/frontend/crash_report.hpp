// A last word to the parent when a hosted plug-in brings the process down.
#pragma once

#include <string_view>

#include "platform/files/descriptor_io.hpp"

namespace quillora {

/// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, run on an alternate signal
/// stack (so that a stack overflow on the calling thread still reports). The first fatal signal
/// writes one framed error event, {"event":"error","message":"<pluginName> crashed (signal N)",
/// "signal":"SIGSEGV"}, with "library" added (the path of the loaded file that holds the faulting
/// instruction, read from /proc/self/maps) when the signal comes from an instruction and the file is
/// found, to `protocol`; only async-signal-safe calls on frames prepared here, and at most about
/// two seconds of waiting for a parent that does not read. Then the signal's default action is
/// restored and the signal raised again, so the process dies by it (and may dump core). Call once
/// the instrument is known and before it is loaded; calling again replaces the name. Main thread.
void installCrashReport(const UnwaitingOutput& protocol, std::string_view pluginName);

/// When no X display answers (DISPLAY unset or empty, or naming an X server that cannot be
/// connected to, tried once here) and the user has not chosen a Qt platform, sets
/// QT_QPA_PLATFORM=offscreen for the process, so that plug-ins built on Qt start without a display
/// instead of aborting. Call before any plug-in is loaded, while no other thread runs.
void preferOffscreenQtWithoutDisplay();

}  // namespace quillora
