// The parameters of an LV2 instrument: its control inputs and its writable patch properties, and the
// changes the parent makes to them (taken at the start of a render call).
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/patch/patch.h>
#include <lv2/port-props/port-props.h>
#include <lv2/units/units.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/lv2/lilv_handles.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "platform/lv2/urid_map.hpp"

namespace quillora {
namespace {

using Node = LilvNodeHandle;

constexpr const char* rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* rdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";

std::optional<double> numberOf(const LilvNode* node) {
    if (node == nullptr || !(lilv_node_is_float(node) || lilv_node_is_int(node))) return std::nullopt;
    // The literal's own text: lilv's float would round 0.35 to 0.3499999940395355.
    const std::string_view text = lilv_node_as_string(node);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return static_cast<double>(lilv_node_as_float(node));
    return value;
}

/// A unit's symbol ("s", "dB"): from its description when the world holds it, else the URI's fragment.
std::optional<std::string> unitOf(LilvWorld* world, const LilvNode* unit) {
    if (unit == nullptr) return std::nullopt;
    if (!lilv_node_is_uri(unit)) return std::string(lilv_node_as_string(unit));
    Node symbolKey(lilv_new_uri(world, LV2_UNITS__symbol));
    if (Node symbol(lilv_world_get(world, unit, symbolKey.get(), nullptr)); symbol) {
        return std::string(lilv_node_as_string(symbol.get()));
    }
    const std::string uri = lilv_node_as_uri(unit);
    const size_t hash = uri.rfind('#');
    return hash == std::string::npos ? uri : uri.substr(hash + 1);
}

}  // namespace

void Lv2Instrument::describeParameters() {
    LilvWorld* world = world_->get();
    Node unitKey(lilv_new_uri(world, LV2_UNITS__unit));
    Node integer(lilv_new_uri(world, LV2_CORE__integer));
    Node toggled(lilv_new_uri(world, LV2_CORE__toggled));
    Node enumeration(lilv_new_uri(world, LV2_CORE__enumeration));
    Node logarithmic(lilv_new_uri(world, LV2_PORT_PROPS__logarithmic));
    for (const Port& port : ports_) {
        if (port.kind != PortKind::controlInput) continue;
        const LilvPort* lilvPort = lilv_plugin_get_port_by_index(plugin_, port.index);
        ParameterDescription parameter;
        parameter.index = port.index;
        parameter.symbol = port.symbol;
        if (Node name(lilv_port_get_name(plugin_, lilvPort)); name) parameter.name = lilv_node_as_string(name.get());
        if (!std::isnan(port.minimum)) parameter.minimum = port.minimum;
        if (!std::isnan(port.maximum)) parameter.maximum = port.maximum;
        parameter.defaultValue = port.defaultValue;
        if (LilvNodesHandle units(lilv_port_get_value(plugin_, lilvPort, unitKey.get()));
            units && lilv_nodes_size(units.get()) > 0) {
            parameter.unit = unitOf(world, lilv_nodes_get_first(units.get()));
        }
        if (lilv_port_has_property(plugin_, lilvPort, enumeration.get())) {
            parameter.kind = ParameterDescription::Kind::enumeration;
        } else if (lilv_port_has_property(plugin_, lilvPort, toggled.get())) {
            parameter.kind = ParameterDescription::Kind::toggle;
        } else if (lilv_port_has_property(plugin_, lilvPort, integer.get())) {
            parameter.kind = ParameterDescription::Kind::integer;
        }
        parameter.logarithmic = lilv_port_has_property(plugin_, lilvPort, logarithmic.get());
        if (LilvScalePoints* points = lilv_port_get_scale_points(plugin_, lilvPort)) {
            LILV_FOREACH(scale_points, i, points) {
                const LilvScalePoint* point = lilv_scale_points_get(points, i);
                const auto value = numberOf(lilv_scale_point_get_value(point));
                if (!value) continue;
                parameter.scalePoints.push_back({lilv_node_as_string(lilv_scale_point_get_label(point)), *value});
            }
            lilv_scale_points_free(points);
            std::sort(parameter.scalePoints.begin(), parameter.scalePoints.end(),
                      [](const ScalePoint& a, const ScalePoint& b) { return a.value < b.value; });
        }
        parameters_.push_back(std::move(parameter));
    }

    // Writable patch properties of a numeric or boolean range, set through patch:Set messages on the
    // MIDI input (which must take patch messages).
    Node writable(lilv_new_uri(world, LV2_PATCH__writable));
    Node label(lilv_new_uri(world, rdfsLabel));
    Node range(lilv_new_uri(world, rdfsRange));
    Node minimumKey(lilv_new_uri(world, LV2_CORE__minimum));
    Node maximumKey(lilv_new_uri(world, LV2_CORE__maximum));
    Node defaultKey(lilv_new_uri(world, LV2_CORE__default));
    Node patchMessage(lilv_new_uri(world, LV2_PATCH__Message));
    const LilvPort* midiPort = midiInput_ ? lilv_plugin_get_port_by_index(plugin_, *midiInput_) : nullptr;
    if (midiPort == nullptr || !lilv_port_supports_event(plugin_, midiPort, patchMessage.get())) return;
    auto& table = UridMap::shared();
    LilvNodesHandle properties(lilv_plugin_get_value(plugin_, writable.get()));
    uint32_t next = patchParameterBase;
    LILV_FOREACH(nodes, i, properties.get()) {
        const LilvNode* property = lilv_nodes_get(properties.get(), i);
        if (!lilv_node_is_uri(property)) continue;
        Node type(lilv_world_get(world, property, range.get(), nullptr));
        if (!type || !lilv_node_is_uri(type.get())) continue;
        const std::string typeUri = lilv_node_as_uri(type.get());
        ParameterDescription parameter;
        if (typeUri == LV2_ATOM__Float || typeUri == LV2_ATOM__Double) {
            parameter.kind = ParameterDescription::Kind::floating;
        } else if (typeUri == LV2_ATOM__Int || typeUri == LV2_ATOM__Long) {
            parameter.kind = ParameterDescription::Kind::integer;
        } else if (typeUri == LV2_ATOM__Bool) {
            parameter.kind = ParameterDescription::Kind::toggle;
        } else {
            continue;
        }
        parameter.index = next++;
        parameter.uri = lilv_node_as_uri(property);
        if (Node name(lilv_world_get(world, property, label.get(), nullptr)); name) {
            parameter.name = lilv_node_as_string(name.get());
        }
        Node minimum(lilv_world_get(world, property, minimumKey.get(), nullptr));
        Node maximum(lilv_world_get(world, property, maximumKey.get(), nullptr));
        Node defaultValue(lilv_world_get(world, property, defaultKey.get(), nullptr));
        parameter.minimum = numberOf(minimum.get());
        parameter.maximum = numberOf(maximum.get());
        parameter.defaultValue = numberOf(defaultValue.get());
        if (Node unit(lilv_world_get(world, property, unitKey.get(), nullptr)); unit) {
            parameter.unit = unitOf(world, unit.get());
        }
        patchParameters_.push_back({table.map(parameter.uri.c_str()), table.map(typeUri.c_str())});
        parameters_.push_back(std::move(parameter));
    }
}

std::vector<ParameterDescription> Lv2Instrument::parameters() {
    std::vector<ParameterDescription> described = parameters_;
    std::optional<PlistDictionary> properties;
    for (ParameterDescription& parameter : described) {
        if (parameter.index < patchParameterBase) {
            parameter.value = static_cast<double>(controlMirror_[parameter.index].load(std::memory_order_relaxed));
            continue;
        }
        // A patch property's value is what the plug-in saves for it.
        if (!properties) {
            const auto state = fullState();
            const auto found = state ? state->find("properties") : PlistDictionary::const_iterator{};
            properties = state && found != state->end() && found->second.is<PlistDictionary>()
                             ? found->second.as<PlistDictionary>()
                             : PlistDictionary{};
        }
        const auto entry = properties->find(parameter.uri);
        if (entry == properties->end() || !entry->second.is<PlistDictionary>()) {
            parameter.value = parameter.defaultValue;
            continue;
        }
        const auto& fields = entry->second.as<PlistDictionary>();
        const auto value = fields.find("value");
        if (value == fields.end()) continue;
        if (value->second.is<double>()) parameter.value = value->second.as<double>();
        if (value->second.is<int64_t>()) parameter.value = static_cast<double>(value->second.as<int64_t>());
        if (value->second.is<bool>()) parameter.value = value->second.as<bool>() ? 1.0 : 0.0;
    }
    return described;
}

bool Lv2Instrument::scheduleParameterChange(uint32_t index, float value) noexcept {
    return parameterChanges_.push(ParameterChange{index, value});
}

void Lv2Instrument::applyParameterChanges() noexcept {
    ParameterChange change;
    while (parameterChanges_.pop(change)) {
        if (change.index < patchParameterBase) {
            if (change.index < controls_.size()) controls_[change.index] = change.value;
            continue;
        }
        const size_t slot = change.index - patchParameterBase;
        if (slot >= patchParameters_.size() || !midiInput_) continue;
        const PatchParameter& property = patchParameters_[slot];
        // patch:Set { patch:property <uri> ; patch:value <value> } at frame 0 of the control input.
        alignas(8) uint8_t buffer[256];
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, UridMap::shared().mapFeature());
        lv2_atom_forge_set_buffer(&forge, buffer + sizeof(LV2_Atom_Event) - sizeof(LV2_Atom),
                                  sizeof buffer - (sizeof(LV2_Atom_Event) - sizeof(LV2_Atom)));
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_object(&forge, &frame, 0, patchSet_);
        lv2_atom_forge_key(&forge, patchProperty_);
        lv2_atom_forge_urid(&forge, property.key);
        lv2_atom_forge_key(&forge, patchValue_);
        if (property.type == forge.Float) {
            lv2_atom_forge_float(&forge, change.value);
        } else if (property.type == forge.Double) {
            lv2_atom_forge_double(&forge, change.value);
        } else if (property.type == forge.Int) {
            lv2_atom_forge_int(&forge, static_cast<int32_t>(change.value));
        } else if (property.type == forge.Long) {
            lv2_atom_forge_long(&forge, static_cast<int64_t>(change.value));
        } else {
            lv2_atom_forge_bool(&forge, change.value != 0);
        }
        lv2_atom_forge_pop(&forge, &frame);
        auto* event = reinterpret_cast<LV2_Atom_Event*>(buffer);
        event->time.frames = 0;
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers_[*midiInput_].data());
        if (lv2_atom_sequence_append_event(sequence, atomBufferBytes - sizeof(LV2_Atom), event) == nullptr) {
            overflowedEvents_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace quillora
