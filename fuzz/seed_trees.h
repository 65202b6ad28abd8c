/*
 * Four tree lists, stored as JSON text, that both tree-list targets start from: seed_json.cpp
 * feeds them unchanged and seed_cbor.cpp converts each one to CBOR first. The first two name every
 * field. The last two write records as arrays by position, with keyed objects mixed in at a few
 * places, so a single list reaches both reading styles. The replay runner's truncated and
 * byte-flipped copies then probe the readers around these shapes.
 */
#pragma once

// Tree lists the seed corpus starts from: every tree record, in the keyed form the writers use and
// in the positional forms readers also take.

#include <array>
#include <string_view>

namespace veltrane::fuzz {

// The first list is a keyed node tree with binary branches on a bin threshold, a boolean and an
// oblique combination, a negative-zero leaf, a multi-target leaf and a multiway node whose
// unmatched leaf is a class index. The second is a keyed oblivious tree with bit values and a null
// upper bound. The last two are positional node and oblivious trees whose stats slots mix nulls
// with values, ending with a multi-target leaf that has an empty value list.
inline constexpr std::array<std::string_view, 4> kSeedTreeLists{
    R"json([{"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":0,"nodes":[
{"kind":"binary_branch","node_id":0,"depth":0,"split":{"split_type":"numeric_bin_threshold","feature_index":2,"feature_name":"f2","operator":"<=","threshold_bin":17,"threshold_upper_bound":0.25,"comparison_dtype":"uint16"},"children":{"left":1,"right":2},"stats":{"sample_count":10,"impurity":0.5,"gain":0.125,"class_counts":[4.0,6.0]}},
{"kind":"binary_branch","node_id":1,"depth":1,"split":{"split_type":"boolean_test","feature_index":0,"feature_name":"f0","false_child_semantics":"left","true_child_semantics":"right"},"children":{"left":3,"right":4},"stats":{"sample_count":4,"variance":2.5}},
{"kind":"binary_branch","node_id":2,"depth":1,"split":{"split_type":"oblique_linear_combination","feature_indices":[0,2],"feature_names":["f0","f2"],"weights":[0.5,-1.5],"missing_directions":["left","node"],"operator":"<=","threshold":1e-7},"children":{"left":5,"right":6},"stats":{"sample_count":6}},
{"kind":"leaf","node_id":3,"depth":2,"leaf":{"prediction_kind":"regression_value","value":-0.0},"stats":{"sample_count":1}},
{"kind":"leaf","node_id":4,"depth":2,"leaf":{"prediction_kind":"multi_target_regression_value","values":[1.0,1e16]},"stats":{"sample_count":3}},
{"kind":"multiway_branch","node_id":5,"depth":2,"split":{"split_type":"multiway_bin","feature_index":1,"feature_name":"f1","comparison_dtype":"uint16"},"branches":[{"bin":0,"child":6}],"unmatched_leaf":{"prediction_kind":"class_index","class_index":1,"class_value":2.0},"stats":{"sample_count":2}}]}])json",
    R"json([{"representation":"oblivious_levels","tree_id":0,"weight":1.0,"depth":2,"levels":[
{"level":0,"split":{"split_type":"numeric_bin_threshold","feature_index":3,"feature_name":"f3","operator":"<=","threshold_bin":9,"threshold_upper_bound":null,"comparison_dtype":"uint16","bit_when_true":1,"bit_when_false":0},"stats":{"sample_count":8}},
{"level":1,"split":{"split_type":"boolean_test","feature_index":4,"feature_name":"f4","bit_when_false":0,"bit_when_true":1},"stats":{"sample_count":8}}],
"leaf_indexing":{"bit_order":"msb_first","index_formula":"sum(bit[level] << (depth - 1 - level))"},
"leaves":[{"leaf_index":0,"leaf":{"prediction_kind":"regression_value","value":0.5},"stats":{"sample_count":2}}]}])json",
    R"json([["node_tree",0,1.0,0,[["leaf",0,0,["class_index",1,2.0],[3,null,null,[1.0,2.0],null]],{"node_id":1,"kind":2,"depth":1,"split":["s",1,"f1","u"],"branches":[[3,4]],"unmatched_leaf":[0,1.5],"stats":[1,0.5,null,null,0.25]}]]])json",
    R"json([["oblivious_levels",0,1.0,1,[[0,["boolean_test",3,"f3",0,1],[4,null,null,null,null]]],["msb_first","f"],[[0,["regression_value",1],[2,null,null,null,null]],[1,{"prediction_kind":"multi_target_regression_value","values":[]},{"sample_count":2}]]]])json",
};

}  // namespace veltrane::fuzz
