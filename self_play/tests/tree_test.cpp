// The search tree's block: expansion, the kept subtree, the checked indices.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "fatal.h"
#include "node.h"

namespace self_play {
namespace {

// A node and everything below it, with every field but the indices.
struct Shape {
    uint32_t tile;
    uint32_t visits;
    float value_sum;
    float prior;
    std::vector<Shape> children;

    friend bool operator==(const Shape&, const Shape&) = default;
};

Shape shape(const Tree& tree, const Node& node) {
    Shape out{node.tile, node.visit_count, node.value_sum, node.prior, {}};
    for (const Node& child : tree.children(node)) out.children.push_back(shape(tree, child));
    return out;
}

uint64_t count_nodes(const Shape& s) {
    uint64_t n = 1;
    for (const Shape& child : s.children) n += count_nodes(child);
    return n;
}

// Expands `expansions` nodes picked at random among the leaves, each with
// 1 to 6 children (some with a prior of 0, which get none), and marks every
// node with distinct statistics.
void grow(Tree& tree, Rng& rng, int expansions) {
    for (int e = 0; e < expansions; ++e) {
        uint32_t index = Tree::kRoot;
        while (tree.node(index).child_count != 0) {
            const Node& node = tree.node(index);
            index = node.first_child + static_cast<uint32_t>(uniform_index(rng, node.child_count));
        }
        const uint64_t width = 1 + uniform_index(rng, 6);
        std::vector<polycorn::Tile> tiles;
        std::vector<float> priors;
        for (uint64_t k = 0; k < width; ++k) {
            tiles.push_back(3 * k + 1);
            priors.push_back(k == 2 ? 0.0f : 0.1f * static_cast<float>(k + 1));
        }
        tree.expand(index, tiles, priors, rng);
    }
    for (uint32_t i = 0; i < tree.size(); ++i) {
        tree.node(i).visit_count = i + 1;
        tree.node(i).value_sum = 0.5f * static_cast<float>(i);
    }
}

TEST(Tree, ExpansionKeepsThePositivePriorsInAShuffledBlock) {
    Tree tree;
    Rng rng(4);
    const std::vector<polycorn::Tile> tiles{2, 5, 7, 9, 11};
    const std::vector<float> priors{0.25f, 0.0f, 0.5f, NAN, 0.25f};
    tree.expand(Tree::kRoot, tiles, priors, rng);
    const Node& root = tree.root();
    ASSERT_EQ(root.child_count, 3u);
    EXPECT_EQ(root.first_child, 1u);
    EXPECT_EQ(tree.size(), 4u);
    std::multiset<std::pair<uint32_t, float>> seen;
    for (const Node& child : tree.children(root)) seen.emplace(child.tile, child.prior);
    EXPECT_EQ(seen, (std::multiset<std::pair<uint32_t, float>>{{2, 0.25f}, {7, 0.5f}, {11, 0.25f}}));
    ASSERT_TRUE(tree.child(root, 7));
    EXPECT_EQ(tree.node(*tree.child(root, 7)).tile, 7u);
    EXPECT_FALSE(tree.child(root, 5));
}

// Whichever child is kept, the new root carries its statistics and its
// whole subtree, and nothing else stays in the block.
TEST(Tree, KeptSubtreeIsTheWholeSubtreeAndNothingElse) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Tree tree;
        Rng rng(seed);
        grow(tree, rng, 60);
        for (int move = 0; move < 4 && tree.root().child_count != 0; ++move) {
            const Node& root = tree.root();
            const uint32_t kept = root.first_child + static_cast<uint32_t>(uniform_index(rng, root.child_count));
            const Shape expected = shape(tree, tree.node(kept));
            tree.keep_subtree(kept);
            ASSERT_EQ(shape(tree, tree.root()), expected) << "seed " << seed << " move " << move;
            ASSERT_EQ(tree.size(), count_nodes(expected)) << "seed " << seed << " move " << move;
            grow(tree, rng, 10);  // the next search adds to the kept tree
        }
    }
}

// A block left much larger than the tree needs (a large tree early in the
// game, small ones later) is given back at the next move.
TEST(Tree, KeptSubtreeShrinksAnOversizedBlock) {
    Tree tree;
    Rng rng(9);
    grow(tree, rng, 2000);
    const uint64_t large = tree.capacity();
    const uint32_t leaf = tree.root().first_child;
    tree.keep_subtree(leaf);
    tree.clear();
    tree.expand(Tree::kRoot, std::vector<polycorn::Tile>{1, 2}, std::vector<float>{0.5f, 0.5f}, rng);
    tree.keep_subtree(tree.root().first_child);
    EXPECT_LE(tree.capacity(), 2 * 3u) << "was " << large;
}

TEST(Tree, IndicesOutsideTheTreeStop) {
    Tree tree;
    Rng rng(1);
    tree.expand(Tree::kRoot, std::vector<polycorn::Tile>{1, 2}, std::vector<float>{0.5f, 0.5f}, rng);
    EXPECT_THROW(tree.node(3), FatalStop);
    EXPECT_THROW(tree.keep_subtree(7), FatalStop);
    EXPECT_THROW(tree.expand(5, std::vector<polycorn::Tile>{1}, std::vector<float>{1.0f}, rng), FatalStop);
    EXPECT_THROW(tree.expand(1, std::vector<polycorn::Tile>{1, 2}, std::vector<float>{1.0f}, rng), FatalStop);
    Node broken = tree.root();
    broken.first_child = 2;  // its second child would be the fourth node of three
    EXPECT_THROW(tree.children(broken), FatalStop);
}

}  // namespace
}  // namespace self_play
