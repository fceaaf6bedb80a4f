// How far the searches' root visit distributions move when every batch takes
// several leaves of one search: for mid-game positions of random games, the
// total-variation distance between the root visit fractions of a search with
// one leaf per batch and of one with K leaves, against the distance between
// two one-leaf searches that differ only in their seed (the noise floor).
// The network is a fixed stand-in: logits drawn from a hash of the encoded
// position, the same answers for the same position however it is asked.
//
//     visit_distance [positions 200] [dims 7,20] [sims 100,400] [leaves 2,4,8] [noise 0]
//
// Prints one line per (dim, sims, searches compared): the mean, median and
// 90th percentile of the distance over the positions.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_network.h"
#include "reference_players.h"
#include "search.h"
#include "tree_search.h"

namespace {

using namespace self_play;
using polycorn::Game;

std::vector<uint64_t> numbers(const char* text) {
    std::vector<uint64_t> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
    return out;
}

// The position after half of a random game's tiles, the game drawn from seed.
Game mid_game(uint64_t dim, uint64_t seed) {
    Rng rng;
    seed_game_rng(rng, seed, 0);
    Game game = Game::reset(dim);
    std::vector<polycorn::Tile> tiles;
    while (!game.is_terminal()) {
        tiles.push_back(random_tile(game, rng));
        game.apply(tiles.back());
    }
    Game half = Game::reset(dim);
    for (size_t i = 0; i < tiles.size() / 2; ++i) half.apply(tiles[i]);
    half.history.clear();
    return half;
}

// The root's visit fractions by tile after one search from an empty tree.
std::map<uint32_t, double> root_visits(const Game& game, SearchSettings settings, uint64_t seed) {
    TreeSearch search(settings);
    test::FakeEvaluator evaluator;
    Rng rng;
    seed_game_rng(rng, seed, 1);
    Tree tree;
    std::vector<Answer> answers(1);
    uint32_t held = 0;
    search.begin(game, tree);
    for (SearchStep step; (step = search.advance(rng)) != SearchStep::Done;) {
        if (step == SearchStep::Busy) continue;
        if (step == SearchStep::Evaluate) {
            if (answers.size() == held) answers.emplace_back();
            evaluator.evaluate(search.position(), 0, answers[held++]);
            if (!search.full()) continue;
        }
        test::complete_leaves(search, answers, held, rng);
    }
    std::map<uint32_t, double> out;
    double total = 0;
    for (const Node& child : tree.children(tree.root())) total += child.visit_count;
    for (const Node& child : tree.children(tree.root())) out[child.tile] = child.visit_count / total;
    return out;
}

double distance(const std::map<uint32_t, double>& a, const std::map<uint32_t, double>& b) {
    double sum = 0;
    for (const auto& [tile, p] : a) sum += std::abs(p - (b.count(tile) ? b.at(tile) : 0.0));
    for (const auto& [tile, q] : b) sum += a.count(tile) ? 0.0 : q;
    return sum / 2;
}

void summary(const char* what, uint64_t dim, uint64_t sims, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    double mean = 0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    std::printf("%3llu x %-3llu %4llu sims  %-28s mean %.3f  median %.3f  p90 %.3f\n",
                static_cast<unsigned long long>(dim), static_cast<unsigned long long>(dim),
                static_cast<unsigned long long>(sims), what, mean, values[values.size() / 2],
                values[values.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t positions = argc > 1 ? std::stoull(argv[1]) : 200;
    const std::vector<uint64_t> dims = numbers(argc > 2 ? argv[2] : "7,20");
    const std::vector<uint64_t> sims_list = numbers(argc > 3 ? argv[3] : "100,400");
    const std::vector<uint64_t> leaves_list = numbers(argc > 4 ? argv[4] : "2,4,8");
    const bool noise = argc > 5 && std::atoi(argv[5]) != 0;
    if (positions == 0) return 2;
    for (uint64_t dim : dims) {
        std::vector<Game> games;
        for (uint64_t i = 0; i < positions; ++i) games.push_back(mid_game(dim, 1000 + i));
        for (uint64_t sims : sims_list) {
            SearchSettings settings = search_settings(test::test_config(dim, 1, sims, 0), noise);
            std::vector<std::map<uint32_t, double>> one;
            std::vector<double> floor;
            for (uint64_t i = 0; i < positions; ++i) {
                one.push_back(root_visits(games[i], settings, i));
                floor.push_back(distance(one.back(), root_visits(games[i], settings, i + 1000000)));
            }
            summary("1 leaf, other seed (floor)", dim, sims, floor);
            for (uint64_t leaves : leaves_list) {
                SearchSettings several = settings;
                several.leaves = static_cast<uint32_t>(leaves);
                std::vector<double> apart;
                for (uint64_t i = 0; i < positions; ++i)
                    apart.push_back(distance(one[i], root_visits(games[i], several, i)));
                const std::string what = std::to_string(leaves) + " leaves against 1";
                summary(what.c_str(), dim, sims, apart);
            }
        }
    }
    return 0;
}
