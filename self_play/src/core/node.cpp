#include "node.h"

#include <algorithm>
#include <string>

#include "fatal.h"

namespace self_play {

static_assert(sizeof(Node) == 24, "a smaller node, more of them to a cache line");

void Tree::outside(uint32_t index) const {
    stop("Node " + std::to_string(index) + " is outside the search tree of " + std::to_string(nodes_.size()) +
         " nodes");
}

void Tree::children_outside() { stop("A node's children lie outside its tree"); }

std::optional<uint32_t> Tree::child(const Node& node, polycorn::Tile wanted) const {
    const std::span<const Node> all = children(node);
    for (uint32_t k = 0; k < all.size(); ++k) {
        if (all[k].tile == wanted) return node.first_child + k;
    }
    return std::nullopt;
}

void Tree::expand(uint32_t index, std::span<const polycorn::Tile> tiles, std::span<const float> priors, Rng& rng) {
    check(index);
    if (tiles.size() != priors.size()) stop("Every tile of an expansion needs its prior");
    uint64_t count = 0;
    for (float p : priors) count += p > 0.0f;
    const uint64_t first = nodes_.size();
    if (count > kMostNodes - first) stop("A search tree holds at most 4294967295 nodes");
    // May move the block: no reference into it is held across. Grows it at
    // most once, by doubling, as adding one node at a time would.
    if (nodes_.capacity() - first < count) nodes_.reserve(std::max(first + count, 2 * nodes_.capacity()));
    for (uint64_t k = 0; k < tiles.size(); ++k) {
        if (priors[k] > 0.0f) nodes_.emplace_back(tiles[k], priors[k]);
    }
    std::shuffle(nodes_.data() + first, nodes_.data() + first + count, rng);
    Node& node = nodes_[index];
    node.first_child = static_cast<uint32_t>(first);
    node.child_count = static_cast<uint32_t>(count);
}

void Tree::keep_subtree(uint32_t index) {
    check(index);
    if (index == kRoot) return;
    const uint64_t peak = nodes_.size();  // nodes only come, until now
    const Node new_root = nodes_[index];

    // The blocks of children below the new root. Each lies after its
    // parent's block, so moved in the order they lie they move only forward
    // and never onto a block still to be moved.
    blocks_.clear();
    stack_.clear();
    stack_.push_back(index);
    while (!stack_.empty()) {
        const Node& node = nodes_[stack_.back()];
        stack_.pop_back();
        if (node.child_count == 0) continue;
        children(node);  // checks that the block lies inside the tree
        blocks_.push_back(Block{node.first_child, node.child_count, 0});
        for (uint32_t k = 0; k < node.child_count; ++k) stack_.push_back(node.first_child + k);
    }
    std::sort(blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) { return a.old_first < b.old_first; });

    nodes_[kRoot] = new_root;
    uint32_t end = 1;
    for (Block& block : blocks_) {
        // The old root's block starts at 1 and is not kept (only the new
        // root, now at 0, was in it), so end < old_first: every block moves
        // forward, never onto itself or onto a block still to be moved.
        std::copy(nodes_.begin() + block.old_first, nodes_.begin() + block.old_first + block.count,
                  nodes_.begin() + end);
        block.new_first = end;
        end += block.count;
    }
    for (uint32_t i = 0; i < end; ++i) {
        Node& node = nodes_[i];
        if (node.child_count == 0) continue;
        const auto found = std::lower_bound(blocks_.begin(), blocks_.end(), node.first_child,
                                            [](const Block& block, uint32_t first) { return block.old_first < first; });
        if (found == blocks_.end() || found->old_first != node.first_child) stop("A kept node lost its children");
        node.first_child = found->new_first;
    }
    nodes_.resize(end);
    // The next search grows the tree to about this move's size again: a
    // block more than twice that (left from larger trees earlier in the
    // game) is given back.
    if (nodes_.capacity() > 2 * peak) {
        std::vector<Node> smaller;
        smaller.reserve(peak);
        smaller.assign(nodes_.begin(), nodes_.end());
        nodes_.swap(smaller);
    }
}

void Tree::clear() {
    nodes_.resize(1);
    nodes_[kRoot] = Node();
}

}  // namespace self_play
