// The editor view an LV2 instrument answers a view request with: the plug-in's user interfaces as
// its Turtle data describes them, for the windowing layer to pick one it can show.
#pragma once

#include <string>
#include <vector>

#include "core/instrument.hpp"

namespace quillora {

class Lv2Instrument;

/// One user interface a plug-in ships.
struct Lv2UiDescription {
    std::string uri;
    /// The UI's classes (e.g. ui:X11UI, ui:GtkUI, the external-UI widget class), as URIs.
    std::vector<std::string> types;
    std::string bundlePath;  // a directory, ending in '/'
    std::string binaryPath;
    /// Whether the UI can show itself in its own window (ui:showInterface extension data).
    bool showInterface = false;
};

/// Refers to its instrument, which must outlive it. Main thread.
class Lv2EditorView final : public EditorView {
public:
    Lv2EditorView(Lv2Instrument& instrument, std::string pluginUri, std::vector<Lv2UiDescription> uis)
        : instrument_(instrument), pluginUri_(std::move(pluginUri)), uis_(std::move(uis)) {}

    Lv2Instrument& instrument() const { return instrument_; }
    const std::string& pluginUri() const { return pluginUri_; }
    const std::vector<Lv2UiDescription>& uis() const { return uis_; }

private:
    Lv2Instrument& instrument_;
    std::string pluginUri_;
    std::vector<Lv2UiDescription> uis_;
};

}  // namespace quillora
