// Owning handles for lilv's node objects, shared by the world and the instrument.
#pragma once

#include <lilv/lilv.h>

#include <memory>

namespace quillora {

struct LilvNodeDeleter {
    void operator()(LilvNode* node) const noexcept { lilv_node_free(node); }
};
/// One lilv node, freed with lilv_node_free. Any thread that owns the world it belongs to.
using LilvNodeHandle = std::unique_ptr<LilvNode, LilvNodeDeleter>;

struct LilvNodesDeleter {
    void operator()(LilvNodes* nodes) const noexcept { lilv_nodes_free(nodes); }
};
/// A lilv node collection, freed with lilv_nodes_free. Same threads as `LilvNodeHandle`.
using LilvNodesHandle = std::unique_ptr<LilvNodes, LilvNodesDeleter>;

}  // namespace quillora
