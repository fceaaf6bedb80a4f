#pragma once
// The search tree of one game in one contiguous block: a node names its
// children by their index in the block, where they lie side by side, and the
// root is always the first node. A tree thus costs one allocation however
// many nodes it holds, and its nodes stay close together in the cache.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "random.h"
#include "types.h"

namespace self_play {

// One position of the search tree, kept small (24 bytes): a tree holds
// thousands of nodes per game, and the descent reads every child of every
// node it passes.
struct Node {
    uint32_t visit_count = 0;  // simulations whose backup passed through the node
    float value_sum = 0.0f;    // sum of the backed-up values for the parent's player to move
    float prior = 0.0f;        // probability of `tile` at the parent
    uint32_t tile = 0;         // the tile that leads from the parent to this node (below 2^31: dim <= 46340)
    uint32_t first_child = 0;  // index of the first child in the tree; meaningful with children only
    uint32_t child_count = 0;

    Node() = default;
    Node(polycorn::Tile tile, float prior) : prior(prior), tile(static_cast<uint32_t>(tile)) {}

    // Q: value_sum / visit_count, and 0 while unvisited.
    float mean_value() const { return visit_count == 0 ? 0.0f : value_sum / static_cast<float>(visit_count); }
};

class Tree {
public:
    static constexpr uint32_t kRoot = 0;
    // Node indices are 32 bits wide.
    static constexpr uint64_t kMostNodes = UINT32_MAX;

    Tree() : nodes_(1) {}

    // The node at index; an index outside the tree stops the call.
    Node& node(uint32_t index) {
        check(index);
        return nodes_[index];
    }
    const Node& node(uint32_t index) const {
        check(index);
        return nodes_[index];
    }
    Node& root() { return nodes_[kRoot]; }
    const Node& root() const { return nodes_[kRoot]; }

    // The expanded moves of node, all created at once when it was expanded,
    // in an order shuffled at that moment. The order is the one in which the
    // search, the noise and the policy records meet them.
    std::span<Node> children(const Node& node) {
        if (uint64_t{node.first_child} + node.child_count > nodes_.size()) children_outside();
        return {nodes_.data() + node.first_child, node.child_count};
    }
    std::span<const Node> children(const Node& node) const {
        if (uint64_t{node.first_child} + node.child_count > nodes_.size()) children_outside();
        return {nodes_.data() + node.first_child, node.child_count};
    }
    // The index of node's child reached by tile, or none.
    std::optional<uint32_t> child(const Node& node, polycorn::Tile tile) const;

    // Adds one child to the node at index for every tile whose prior is above
    // 0 (NaN included in "not above"), in the order given (ascending tiles),
    // then shuffles them. Tiles and priors of different lengths, or a tree
    // that would outgrow kMostNodes, stop the call.
    void expand(uint32_t index, std::span<const polycorn::Tile> tiles, std::span<const float> priors, Rng& rng);

    // Makes the child at index the root and drops every node outside its
    // subtree, moving the rest to the front of the block.
    void keep_subtree(uint32_t index);
    // A single unexpanded root.
    void clear();

    uint64_t size() const { return nodes_.size(); }
    uint64_t capacity() const { return nodes_.capacity(); }

private:
    void check(uint32_t index) const {
        if (index >= nodes_.size()) outside(index);
    }
    [[noreturn]] void outside(uint32_t index) const;
    [[noreturn]] static void children_outside();

    std::vector<Node> nodes_;
    // The largest size since the last compaction, by which the block is shrunk.
    uint64_t peak_ = 1;
    // Kept from one compaction to the next.
    std::vector<uint32_t> stack_;
    struct Block {
        uint32_t old_first;
        uint32_t count;
        uint32_t new_first;
    };
    std::vector<Block> blocks_;
};

}  // namespace self_play
