"""The engine's records for fixed seeds and fixed answers, every kind of game
(tests/record_digests.py), against the digests of a build known to be right:
a change to the search, the tree or the games that alters one tile or one
policy fraction of these games fails here."""

import pytest
from record_digests import case_digest

# Made with the build before the search tree moved into one block per game;
# three engine seeds per case.
KNOWN = {
    "selfplay-7": "1d2ff982b46f0ff67f5f7a50e3a88871f6cabad29d3479605df1970eedb5fbfe",
    "selfplay-11": "5ad4e812993672e2d28554197f71c1e1f37a0ec013a07232b3a29dc03419b749",
    "selfplay-20": "12940e6aa8f7d2f2b292accb3a75fe491afa0830c8f93b7bc229c4463c7f0444",
    "random-greedy-9": "f31832e0be45010fcb44e143bc0b975fde338a4a66c5288e197b150acb36383e",
    "random-search-9": "f4076520760c6c0b877c5fe648142d4505951fbe43493f1b9019558aa6b7d59d",
    "match-greedy-20": "1a745525f44b95c56227ad32050179bf67333f62ab94c0b99da34bcbd51a268c",
    "match-search-9": "f2b921b20b86232e51c64529c437a6ea5465f744ccfddfa7ac03bb5f7fb58bf3",
}


@pytest.mark.parametrize("name", sorted(KNOWN))
def test_records_match_the_known_build(name):
    assert case_digest(name, 3) == KNOWN[name]


# A share of 1 searches every move in full and draws nothing for the cap,
# whatever the cheap search would be: the games of an engine without it.
@pytest.mark.parametrize("cheap_sims", [None, 1])
def test_a_full_search_share_of_1_leaves_the_records_unchanged(cheap_sims):
    assert case_digest("selfplay-7", 3, full_search_share=1.0, cheap_sims=cheap_sims) == KNOWN["selfplay-7"]
