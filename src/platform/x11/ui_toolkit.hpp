// Which toolkit a plug-in interface draws with, from what it declares: its LV2 UI classes and the
// libraries its binary needs. A toolkit (GTK, Qt) keeps process-wide state bound to the display it
// first connected to, so its interfaces cannot come back once that display went away; an interface
// on Xlib alone opens a connection of its own each time it is made.
#pragma once

#include <string>
#include <vector>

namespace quillora {

enum class UiToolkit { xlib, gtk, qt };

/// The libraries an ELF file names as needed (its DT_NEEDED entries), in order; empty when the file
/// cannot be read or is not an ELF file of this machine's byte order. Any thread.
std::vector<std::string> neededLibraries(const std::string& path);

/// The toolkit of an interface with these LV2 UI classes (URIs) whose binary needs these libraries:
/// a GTK or Qt class says so, else a GTK/GDK or Qt GUI library among the needed ones.
UiToolkit uiToolkit(const std::vector<std::string>& uiTypes, const std::vector<std::string>& needed);

}  // namespace quillora
