/*
 * Checks the model-package writer end to end on two small hand-built trees, one classifier and one
 * regressor. Each tree goes through package::model_to_ir, and the compact and pretty JSON writers
 * must then reproduce fixed texts byte for byte, with the model's own text methods agreeing. A
 * small CBOR decoder turns the binary form back into compact JSON, so the CBOR test can compare
 * items against the JSON writer. That decoder also insists on the shortest integer heads and the
 * shortest exact float widths. Further tests pin single records (optional keys, unit variants, key
 * sorting) and how non-finite doubles are refused, nulled or clamped.
 */
#include "core/ir/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/model/model.h"
#include "core/package/model_to_ir.h"
#include "support/number_text.h"

namespace veltrane::ir {
namespace {

// ---- Small hand-built models -------------------------------------------------------------------

// f0 numeric (bins 0 and 1, bounds 1.5 and 40), f1 binary; a root split on f0 at bin 0 with two
// class leaves. Labels -1 and 2.5.
core::Model small_classification_tree() {
  // The classification fixture expects max_depth 3 from here, plus min_samples_split 2 and
  // min_samples_leaf 1 from options this tree leaves unset.
  classifier::DecisionTreeClassifier tree;
  tree.options.max_depth = 3;
  // Label order becomes class_order, the postprocessing labels and training_metadata.class_labels,
  // and it maps each leaf's index to its class_value: class_index 1 gives 2.5.
  tree.class_labels = {-1.0, 2.5};
  // Vector position is the feature index. f0 keeps two bin bounds, and the fixture shows f1 as
  // dtype bool with a binning entry that has no boundaries key.
  tree.feature_preprocessing = {core::FeaturePreprocessing::numeric({{0, 1.5}, {1, 40.0}}, 128),
                                core::FeaturePreprocessing::binary()};
  classifier::TreeStructure::Standard standard;
  // A node's position in this vector is its node_id, so children 1 and 2 name the two leaves. The
  // fixture derives depth 0 for the root and 1 for each leaf, and the split payload's class_counts
  // become the root's stats.
  standard.nodes = {
      classifier::TreeNode::BinarySplit{.feature_index = 0,
                                        .threshold_bin = 0,
                                        .left_child = 1,
                                        .right_child = 2,
                                        .sample_count = 4,
                                        .impurity = 0.375,
                                        .gain = 0.125,
                                        .payload = {.class_counts = {3.0, 1.0}}},
      classifier::TreeNode::Leaf{.class_index = 0, .sample_count = 3, .class_counts = {3.0, 0.0}},
      classifier::TreeNode::Leaf{.class_index = 1, .sample_count = 1, .class_counts = {0.0, 1.0}},
  };
  tree.structure = standard;
  tree.num_features = 2;
  // Canaries appear in the output only under training_metadata.
  tree.canaries = 2;
  tree.tree_type = core::TreeType::Cart;
  tree.criterion = core::Criterion::Gini;
  // The model takes the tree by move, so the local is not used afterwards.
  return core::Model(std::move(tree));
}

// f0 numeric (bins 0 and 1), f1 numeric without boundaries; a root split on f0 at bin 5, which has
// no recorded bound, and two value leaves.
core::Model small_regression_tree() {
  // Only max_features is set. The fixture expects max_depth 8 with it in training_metadata, a key
  // the classifier's metadata lacks.
  regressor::DecisionTreeRegressor tree;
  tree.options.max_features = 1;
  // A numeric feature with no bounds still gets a numeric binning entry, written as
  // "boundaries":[], not dropped or treated as binary.
  tree.feature_preprocessing = {core::FeaturePreprocessing::numeric({{0, -2.0}, {1, 0.5}}, 128),
                                core::FeaturePreprocessing::numeric({}, 0)};
  regressor::RegressionTreeStructure::Standard standard;
  // The values are chosen to exercise the writer. Threshold bin 5 has no recorded bound among bins
  // 0 and 1, so threshold_upper_bound is null. The payload's variance appears in the split stats
  // but its values list does not. A leaf with variance nullopt loses that key, and the numbers
  // test both number text and CBOR widths.
  standard.nodes = {
      regressor::RegressionNode::BinarySplit{.feature_index = 0,
                                             .threshold_bin = 5,
                                             .left_child = 1,
                                             .right_child = 2,
                                             .sample_count = 10,
                                             .impurity = 0.1,
                                             .gain = 1e-7,
                                             .payload = {.variance = 100000.0, .values = {2.0}}},
      regressor::RegressionNode::Leaf{.value = 1e16, .sample_count = 4, .variance = std::nullopt},
      regressor::RegressionNode::Leaf{.value = -0.00001, .sample_count = 6, .variance = 0.5},
  };
  // The variant's Standard alternative is what the fixture renders as
  // "representation":"node_tree".
  tree.structure = standard;
  tree.num_features = 2;
  tree.canaries = 0;
  tree.kind = regressor::RegressionTreeKind::Cart;
  // Written as "criterion":"mean" in training_metadata.
  tree.criterion = core::Criterion::Mean;
  return core::Model(std::move(tree));
}

// The texts below name the platform PLATFORM; the package's own is put in its place.
std::string on_this_platform(std::string_view text, const ModelPackageIr& package) {
  // Works on a copy, since the fixtures are constexpr views.
  std::string out(text);
  const std::string_view placeholder = "PLATFORM";
  // Only the first "PLATFORM" is replaced, and each fixture below holds exactly one. A text
  // without it would make find return npos.
  out.replace(out.find(placeholder), placeholder.size(), package.producer.platform);
  return out;
}

// Compact form: no whitespace, sections in fixed order, and whole-valued doubles keep ".0" (1.0,
// 40.0) while integer counts do not. Capabilities list boolean_features because f1 is binary.
constexpr std::string_view kClassificationCompact =
    R"({"ir_version":"1.0.0","format_name":"veltrane-ir",)"
    R"("producer":{"library":"veltrane-core","library_version":"0.7.0","language":"c++","platform":"PLATFORM"},)"
    R"("model":{"algorithm":"dt","task":"classification","tree_type":"cart","representation":"node_tree",)"
    R"("num_features":2,"num_outputs":1,"supports_missing":false,"supports_categorical":false,"is_ensemble":false,)"
    R"("trees":[{"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":0,"nodes":[)"
    R"({"kind":"binary_branch","node_id":0,"depth":0,"split":{"split_type":"numeric_bin_threshold",)"
    R"("feature_index":0,"feature_name":"f0","operator":"<=","threshold_bin":0,"threshold_upper_bound":1.5,)"
    R"("comparison_dtype":"uint16"},"children":{"left":1,"right":2},)"
    R"("stats":{"sample_count":4,"impurity":0.375,"gain":0.125,"class_counts":[3.0,1.0]}},)"
    R"({"kind":"leaf","node_id":1,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":0,)"
    R"("class_value":-1.0},"stats":{"sample_count":3,"class_counts":[3.0,0.0]}},)"
    R"({"kind":"leaf","node_id":2,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":1,)"
    R"("class_value":2.5},"stats":{"sample_count":1,"class_counts":[0.0,1.0]}}]}],)"
    R"("aggregation":{"kind":"identity_single_tree","tree_weights":[1.0],"normalize_by_weight_sum":true}},)"
    R"("input_schema":{"feature_count":2,"features":[)"
    R"({"index":0,"name":"f0","dtype":"float64","logical_type":"numeric","nullable":false},)"
    R"({"index":1,"name":"f1","dtype":"bool","logical_type":"boolean","nullable":false}],)"
    R"("ordering":"strict_index_order","input_tensor_layout":"row_major","accepts_feature_names":false},)"
    R"("output_schema":{"raw_outputs":[{"name":"class_index","kind":"class_index","shape":[],"dtype":"uint64"}],)"
    R"("final_outputs":[{"name":"predicted_class","kind":"class_label","shape":[],"dtype":"float64"}],)"
    R"("class_order":[-1.0,2.5]},)"
    R"("inference_options":{"numeric_precision":"float64","threshold_comparison":"leq_left_gt_right",)"
    R"("nan_policy":"not_supported","bool_encoding":{"false_values":["0","false"],"true_values":["1","true"]},)"
    R"("tie_breaking":{"classification":"lowest_class_index","argmax":"first_max_index"},)"
    R"("determinism":{"guaranteed":true,"notes":"Inference is deterministic when the serialized preprocessing )"
    R"(artifacts are applied before split evaluation."}},)"
    R"("preprocessing":{"included_in_model":true,"numeric_binning":{"kind":"rank_bin_128","features":[)"
    R"({"kind":"numeric","feature_index":0,"boundaries":[{"bin":0,"upper_bound":1.5},{"bin":1,"upper_bound":40.0}]},)"
    R"({"kind":"binary","feature_index":1}]},)"
    R"("notes":"Numeric features use serialized training-time rank bins. Binary features are serialized as )"
    R"(booleans. Missing values and categorical encodings are not implemented in IR v1."},)"
    R"("postprocessing":{"raw_output_kind":"class_index","steps":[{"op":"map_class_index_to_label",)"
    R"("labels":[-1.0,2.5]}]},)"
    R"("training_metadata":{"algorithm":"dt","task":"classification","tree_type":"cart","criterion":"gini",)"
    R"("canaries":2,"compute_oob":false,"max_depth":3,"min_samples_split":2,"min_samples_leaf":1,)"
    R"("class_labels":[-1.0,2.5]},)"
    R"("integrity":{"serialization":"json","canonical_json":true,"compatibility":{"minimum_runtime_version":"1.0.0",)"
    R"("required_capabilities":["node_tree","training_rank_bin_128","numeric_bin_threshold_splits",)"
    R"("boolean_features","class_index_leaves"]}}})";

// Pretty form of the same document: two-space indent, ": " after keys, one array element per line,
// and an empty array such as "shape" stays [] on one line.
constexpr std::string_view kClassificationPretty = R"({
  "ir_version": "1.0.0",
  "format_name": "veltrane-ir",
  "producer": {
    "library": "veltrane-core",
    "library_version": "0.7.0",
    "language": "c++",
    "platform": "PLATFORM"
  },
  "model": {
    "algorithm": "dt",
    "task": "classification",
    "tree_type": "cart",
    "representation": "node_tree",
    "num_features": 2,
    "num_outputs": 1,
    "supports_missing": false,
    "supports_categorical": false,
    "is_ensemble": false,
    "trees": [
      {
        "representation": "node_tree",
        "tree_id": 0,
        "weight": 1.0,
        "root_node_id": 0,
        "nodes": [
          {
            "kind": "binary_branch",
            "node_id": 0,
            "depth": 0,
            "split": {
              "split_type": "numeric_bin_threshold",
              "feature_index": 0,
              "feature_name": "f0",
              "operator": "<=",
              "threshold_bin": 0,
              "threshold_upper_bound": 1.5,
              "comparison_dtype": "uint16"
            },
            "children": {
              "left": 1,
              "right": 2
            },
            "stats": {
              "sample_count": 4,
              "impurity": 0.375,
              "gain": 0.125,
              "class_counts": [
                3.0,
                1.0
              ]
            }
          },
          {
            "kind": "leaf",
            "node_id": 1,
            "depth": 1,
            "leaf": {
              "prediction_kind": "class_index",
              "class_index": 0,
              "class_value": -1.0
            },
            "stats": {
              "sample_count": 3,
              "class_counts": [
                3.0,
                0.0
              ]
            }
          },
          {
            "kind": "leaf",
            "node_id": 2,
            "depth": 1,
            "leaf": {
              "prediction_kind": "class_index",
              "class_index": 1,
              "class_value": 2.5
            },
            "stats": {
              "sample_count": 1,
              "class_counts": [
                0.0,
                1.0
              ]
            }
          }
        ]
      }
    ],
    "aggregation": {
      "kind": "identity_single_tree",
      "tree_weights": [
        1.0
      ],
      "normalize_by_weight_sum": true
    }
  },
  "input_schema": {
    "feature_count": 2,
    "features": [
      {
        "index": 0,
        "name": "f0",
        "dtype": "float64",
        "logical_type": "numeric",
        "nullable": false
      },
      {
        "index": 1,
        "name": "f1",
        "dtype": "bool",
        "logical_type": "boolean",
        "nullable": false
      }
    ],
    "ordering": "strict_index_order",
    "input_tensor_layout": "row_major",
    "accepts_feature_names": false
  },
  "output_schema": {
    "raw_outputs": [
      {
        "name": "class_index",
        "kind": "class_index",
        "shape": [],
        "dtype": "uint64"
      }
    ],
    "final_outputs": [
      {
        "name": "predicted_class",
        "kind": "class_label",
        "shape": [],
        "dtype": "float64"
      }
    ],
    "class_order": [
      -1.0,
      2.5
    ]
  },
  "inference_options": {
    "numeric_precision": "float64",
    "threshold_comparison": "leq_left_gt_right",
    "nan_policy": "not_supported",
    "bool_encoding": {
      "false_values": [
        "0",
        "false"
      ],
      "true_values": [
        "1",
        "true"
      ]
    },
    "tie_breaking": {
      "classification": "lowest_class_index",
      "argmax": "first_max_index"
    },
    "determinism": {
      "guaranteed": true,
      "notes": "Inference is deterministic when the serialized preprocessing artifacts are applied before split evaluation."
    }
  },
  "preprocessing": {
    "included_in_model": true,
    "numeric_binning": {
      "kind": "rank_bin_128",
      "features": [
        {
          "kind": "numeric",
          "feature_index": 0,
          "boundaries": [
            {
              "bin": 0,
              "upper_bound": 1.5
            },
            {
              "bin": 1,
              "upper_bound": 40.0
            }
          ]
        },
        {
          "kind": "binary",
          "feature_index": 1
        }
      ]
    },
    "notes": "Numeric features use serialized training-time rank bins. Binary features are serialized as booleans. Missing values and categorical encodings are not implemented in IR v1."
  },
  "postprocessing": {
    "raw_output_kind": "class_index",
    "steps": [
      {
        "op": "map_class_index_to_label",
        "labels": [
          -1.0,
          2.5
        ]
      }
    ]
  },
  "training_metadata": {
    "algorithm": "dt",
    "task": "classification",
    "tree_type": "cart",
    "criterion": "gini",
    "canaries": 2,
    "compute_oob": false,
    "max_depth": 3,
    "min_samples_split": 2,
    "min_samples_leaf": 1,
    "class_labels": [
      -1.0,
      2.5
    ]
  },
  "integrity": {
    "serialization": "json",
    "canonical_json": true,
    "compatibility": {
      "minimum_runtime_version": "1.0.0",
      "required_capabilities": [
        "node_tree",
        "training_rank_bin_128",
        "numeric_bin_threshold_splits",
        "boolean_features",
        "class_index_leaves"
      ]
    }
  }
})";

constexpr std::string_view kRegressionCompact =
    R"({"ir_version":"1.0.0","format_name":"veltrane-ir",)"
    R"("producer":{"library":"veltrane-core","library_version":"0.7.0","language":"c++","platform":"PLATFORM"},)"
    R"("model":{"algorithm":"dt","task":"regression","tree_type":"cart","representation":"node_tree",)"
    R"("num_features":2,"num_outputs":1,"supports_missing":false,"supports_categorical":false,"is_ensemble":false,)"
    R"("trees":[{"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":0,"nodes":[)"
    R"({"kind":"binary_branch","node_id":0,"depth":0,"split":{"split_type":"numeric_bin_threshold",)"
    R"("feature_index":0,"feature_name":"f0","operator":"<=","threshold_bin":5,"threshold_upper_bound":null,)"
    R"("comparison_dtype":"uint16"},"children":{"left":1,"right":2},)"
    R"("stats":{"sample_count":10,"impurity":0.1,"gain":1e-7,"variance":100000.0}},)"
    R"({"kind":"leaf","node_id":1,"depth":1,"leaf":{"prediction_kind":"regression_value","value":1e16},)"
    R"("stats":{"sample_count":4}},)"
    R"({"kind":"leaf","node_id":2,"depth":1,"leaf":{"prediction_kind":"regression_value","value":-0.00001},)"
    R"("stats":{"sample_count":6,"variance":0.5}}]}],)"
    R"("aggregation":{"kind":"identity_single_tree","tree_weights":[1.0],"normalize_by_weight_sum":true}},)"
    R"("input_schema":{"feature_count":2,"features":[)"
    R"({"index":0,"name":"f0","dtype":"float64","logical_type":"numeric","nullable":false},)"
    R"({"index":1,"name":"f1","dtype":"float64","logical_type":"numeric","nullable":false}],)"
    R"("ordering":"strict_index_order","input_tensor_layout":"row_major","accepts_feature_names":false},)"
    R"("output_schema":{"raw_outputs":[{"name":"value","kind":"regression_value","shape":[],"dtype":"float64"}],)"
    R"("final_outputs":[{"name":"prediction","kind":"value","shape":[],"dtype":"float64"}]},)"
    R"("inference_options":{"numeric_precision":"float64","threshold_comparison":"leq_left_gt_right",)"
    R"("nan_policy":"not_supported","bool_encoding":{"false_values":["0","false"],"true_values":["1","true"]},)"
    R"("tie_breaking":{"classification":"lowest_class_index","argmax":"first_max_index"},)"
    R"("determinism":{"guaranteed":true,"notes":"Inference is deterministic when the serialized preprocessing )"
    R"(artifacts are applied before split evaluation."}},)"
    R"("preprocessing":{"included_in_model":true,"numeric_binning":{"kind":"rank_bin_128","features":[)"
    R"({"kind":"numeric","feature_index":0,"boundaries":[{"bin":0,"upper_bound":-2.0},{"bin":1,"upper_bound":0.5}]},)"
    R"({"kind":"numeric","feature_index":1,"boundaries":[]}]},)"
    R"("notes":"Numeric features use serialized training-time rank bins. Binary features are serialized as )"
    R"(booleans. Missing values and categorical encodings are not implemented in IR v1."},)"
    R"("postprocessing":{"raw_output_kind":"regression_value","steps":[{"op":"identity"}]},)"
    R"("training_metadata":{"algorithm":"dt","task":"regression","tree_type":"cart","criterion":"mean",)"
    R"("canaries":0,"compute_oob":false,"max_depth":8,"min_samples_split":2,"min_samples_leaf":1,"max_features":1},)"
    R"("integrity":{"serialization":"json","canonical_json":true,"compatibility":{"minimum_runtime_version":"1.0.0",)"
    R"("required_capabilities":["node_tree","training_rank_bin_128","numeric_bin_threshold_splits",)"
    R"("regression_value_leaves"]}}})";

// Pretty counterpart of the regression text. It follows the same layout rules, including
// "threshold_upper_bound": null on one line.
constexpr std::string_view kRegressionPretty = R"({
  "ir_version": "1.0.0",
  "format_name": "veltrane-ir",
  "producer": {
    "library": "veltrane-core",
    "library_version": "0.7.0",
    "language": "c++",
    "platform": "PLATFORM"
  },
  "model": {
    "algorithm": "dt",
    "task": "regression",
    "tree_type": "cart",
    "representation": "node_tree",
    "num_features": 2,
    "num_outputs": 1,
    "supports_missing": false,
    "supports_categorical": false,
    "is_ensemble": false,
    "trees": [
      {
        "representation": "node_tree",
        "tree_id": 0,
        "weight": 1.0,
        "root_node_id": 0,
        "nodes": [
          {
            "kind": "binary_branch",
            "node_id": 0,
            "depth": 0,
            "split": {
              "split_type": "numeric_bin_threshold",
              "feature_index": 0,
              "feature_name": "f0",
              "operator": "<=",
              "threshold_bin": 5,
              "threshold_upper_bound": null,
              "comparison_dtype": "uint16"
            },
            "children": {
              "left": 1,
              "right": 2
            },
            "stats": {
              "sample_count": 10,
              "impurity": 0.1,
              "gain": 1e-7,
              "variance": 100000.0
            }
          },
          {
            "kind": "leaf",
            "node_id": 1,
            "depth": 1,
            "leaf": {
              "prediction_kind": "regression_value",
              "value": 1e16
            },
            "stats": {
              "sample_count": 4
            }
          },
          {
            "kind": "leaf",
            "node_id": 2,
            "depth": 1,
            "leaf": {
              "prediction_kind": "regression_value",
              "value": -0.00001
            },
            "stats": {
              "sample_count": 6,
              "variance": 0.5
            }
          }
        ]
      }
    ],
    "aggregation": {
      "kind": "identity_single_tree",
      "tree_weights": [
        1.0
      ],
      "normalize_by_weight_sum": true
    }
  },
  "input_schema": {
    "feature_count": 2,
    "features": [
      {
        "index": 0,
        "name": "f0",
        "dtype": "float64",
        "logical_type": "numeric",
        "nullable": false
      },
      {
        "index": 1,
        "name": "f1",
        "dtype": "float64",
        "logical_type": "numeric",
        "nullable": false
      }
    ],
    "ordering": "strict_index_order",
    "input_tensor_layout": "row_major",
    "accepts_feature_names": false
  },
  "output_schema": {
    "raw_outputs": [
      {
        "name": "value",
        "kind": "regression_value",
        "shape": [],
        "dtype": "float64"
      }
    ],
    "final_outputs": [
      {
        "name": "prediction",
        "kind": "value",
        "shape": [],
        "dtype": "float64"
      }
    ]
  },
  "inference_options": {
    "numeric_precision": "float64",
    "threshold_comparison": "leq_left_gt_right",
    "nan_policy": "not_supported",
    "bool_encoding": {
      "false_values": [
        "0",
        "false"
      ],
      "true_values": [
        "1",
        "true"
      ]
    },
    "tie_breaking": {
      "classification": "lowest_class_index",
      "argmax": "first_max_index"
    },
    "determinism": {
      "guaranteed": true,
      "notes": "Inference is deterministic when the serialized preprocessing artifacts are applied before split evaluation."
    }
  },
  "preprocessing": {
    "included_in_model": true,
    "numeric_binning": {
      "kind": "rank_bin_128",
      "features": [
        {
          "kind": "numeric",
          "feature_index": 0,
          "boundaries": [
            {
              "bin": 0,
              "upper_bound": -2.0
            },
            {
              "bin": 1,
              "upper_bound": 0.5
            }
          ]
        },
        {
          "kind": "numeric",
          "feature_index": 1,
          "boundaries": []
        }
      ]
    },
    "notes": "Numeric features use serialized training-time rank bins. Binary features are serialized as booleans. Missing values and categorical encodings are not implemented in IR v1."
  },
  "postprocessing": {
    "raw_output_kind": "regression_value",
    "steps": [
      {
        "op": "identity"
      }
    ]
  },
  "training_metadata": {
    "algorithm": "dt",
    "task": "regression",
    "tree_type": "cart",
    "criterion": "mean",
    "canaries": 0,
    "compute_oob": false,
    "max_depth": 8,
    "min_samples_split": 2,
    "min_samples_leaf": 1,
    "max_features": 1
  },
  "integrity": {
    "serialization": "json",
    "canonical_json": true,
    "compatibility": {
      "minimum_runtime_version": "1.0.0",
      "required_capabilities": [
        "node_tree",
        "training_rank_bin_128",
        "numeric_bin_threshold_splits",
        "regression_value_leaves"
      ]
    }
  }
})";

// Each case is converted once and written both ways, and the exact texts are the whole assertion.
// Any change in key order, spacing or number text fails here first.
TEST(PackageWriter, SmallTreesHaveTheirExactCompactAndPrettyTexts) {
  // The model is held by value, so each case owns its tree for the conversion below.
  struct Case {
    const char* name;
    core::Model model;
    std::string_view compact;
    std::string_view pretty;
  };
  const Case cases[] = {
      {"classification", small_classification_tree(), kClassificationCompact, kClassificationPretty},
      {"regression", small_regression_tree(), kRegressionCompact, kRegressionPretty},
  };
  for (const Case& c : cases) {
    // Both writers read the same converted package, so compact and pretty can differ only in
    // layout.
    const ModelPackageIr package = package::model_to_ir(c.model);
    const auto compact = write_ir_json(package);
    const auto pretty = write_ir_json_pretty(package);
    // A fatal assertion leaves the whole test, so the dereferences below never touch an empty
    // result.
    ASSERT_TRUE(compact.has_value() && pretty.has_value()) << c.name;
    // The expected text takes the platform the producer reported, so the comparison holds on any
    // build machine.
    EXPECT_EQ(*compact, on_this_platform(c.compact, package)) << c.name;
    EXPECT_EQ(*pretty, on_this_platform(c.pretty, package)) << c.name;
    // The model's own texts are these, under both names.
    EXPECT_EQ(c.model.to_ir_json(), compact) << c.name;
    // serialize and to_ir_json must agree with each other and with the package writer, pretty
    // forms likewise.
    EXPECT_EQ(c.model.serialize(), compact) << c.name;
    EXPECT_EQ(c.model.to_ir_json_pretty(), pretty) << c.name;
    EXPECT_EQ(c.model.serialize_pretty(), pretty) << c.name;
  }
}

// ---- CBOR, item by item ------------------------------------------------------------------------

// The 64-bit patterns of every double that a half-precision float holds exactly, NaNs included.
const std::unordered_set<std::uint64_t>& half_exact_doubles() {
  // Built once on first call. A static local's initialisation runs a single time even with
  // concurrent callers.
  static const std::unordered_set<std::uint64_t> set = [] {
    std::unordered_set<std::uint64_t> bits;
    // Every one of the 65536 half-precision bit patterns is visited, so the set is complete, not
    // sampled.
    for (std::uint32_t half = 0; half < 0x10000; ++half) {
      // Bit 15 moves to bit 63 and is ORed in after the magnitude is converted. That gives -0.0
      // and each negative value a pattern distinct from its positive twin.
      const std::uint64_t sign = static_cast<std::uint64_t>(half >> 15) << 63;
      const int exponent = static_cast<int>((half >> 10) & 0x1F);
      const int mantissa = static_cast<int>(half & 0x3FF);
      double value = 0.0;
      // All-ones exponent means infinity or NaN. The double pattern is built directly, with the 10
      // mantissa bits shifted 42 places to the top of the 52-bit field so NaN payloads carry over.
      if (exponent == 0x1F) {
        bits.insert(sign | 0x7FF0000000000000ULL | (static_cast<std::uint64_t>(mantissa) << 42));
        continue;
      }
      // Subnormals are mantissa times 2^-24, normals (1024 + mantissa) times 2^(exponent-25). Half
      // 0x3C00 has exponent 15 and mantissa 0, giving 1024 × 2^-10 = 1.0.
      value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
      bits.insert(sign | std::bit_cast<std::uint64_t>(value));
    }
    return bits;
  }();
  return set;
}

int shortest_float_width(double value) {
  if (half_exact_doubles().contains(std::bit_cast<std::uint64_t>(value))) return 2;
  // The range test comes before the cast because converting a finite double beyond float range to
  // float is undefined behaviour. The round trip is compared bitwise, so only exact fits pass; a
  // NaN outside the half set falls through to 8.
  if (std::fabs(value) <= 3.4028234663852886e38 &&
      std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<float>(value))) ==
          std::bit_cast<std::uint64_t>(value)) {
    return 4;
  }
  return 8;
}

// Turns CBOR back into compact JSON text while checking that every head is the shortest one for
// its argument and every float the shortest exact width.
class CborToJson {
 public:
  // The span only views the bytes, so the writer that owns them must outlive the decoder, as it
  // does in the test.
  explicit CborToJson(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Reads one complete data item by recursive descent and returns its compact JSON, advancing at_
  // past it. Calling it once on a package consumes the top-level map and everything inside.
  std::string item() {
    const std::uint8_t initial = next();
    // The top three bits give the major type and the low five the extra information. 0xA5 is major
    // 5 with info 5, a map of five pairs.
    const int major = initial >> 5;
    const int info = initial & 0x1F;
    // Major 7 is dispatched before read_argument, because there info 25 to 27 names a float width,
    // not a length to read.
    if (major == 7) {
      return simple_or_float(info);
    }
    const std::uint64_t argument = read_argument(info);
    switch (major) {
      case 0:
        return std::to_string(argument);
      // Text bytes are copied raw and re-quoted through the JSON writer, so escapes come out
      // exactly as the JSON writer would produce them.
      case 3: {
        std::string text;
        for (std::uint64_t i = 0; i < argument; ++i) text.push_back(static_cast<char>(next()));
        return quoted(text);
      }
      // The argument is an element count, and each element is decoded in turn by recursion, so
      // nested arrays and maps need no extra state.
      case 4: {
        std::string out = "[";
        for (std::uint64_t i = 0; i < argument; ++i) {
          if (i > 0) out.push_back(',');
          out += item();
        }
        out.push_back(']');
        return out;
      }
      // Each pair is a key item then a value item. The key must decode to quoted text, since JSON
      // objects allow nothing else.
      case 5: {
        std::string out = "{";
        for (std::uint64_t i = 0; i < argument; ++i) {
          const std::string key = item();
          EXPECT_EQ(key.front(), '"') << "a map key that is not text at offset " << at_;
          if (i > 0) out.push_back(',');
          out += key;
          out.push_back(':');
          out += item();
        }
        out.push_back('}');
        return out;
      }
      // Negative integers, byte strings and tags are not expected in a package, so meeting one
      // counts as a failure. The "?" placeholder keeps decoding going so the final comparison also
      // fails.
      default:
        ADD_FAILURE() << "major type " << major << " at offset " << at_;
        return "?";
    }
  }

  // True only when every byte was consumed, so trailing bytes after the top item can be caught.
  bool at_end() const { return at_ == bytes_.size(); }
  // Tallies of floats decoded at 2, 4 and 8 bytes, read by the CBOR test after decoding.
  int halves = 0, singles = 0, doubles = 0;

 private:
  // Past the end it records a failure and yields 0 instead of reading out of bounds, so a
  // truncated buffer fails the test without crashing it.
  std::uint8_t next() {
    if (at_ < bytes_.size()) return bytes_[at_++];
    ADD_FAILURE() << "CBOR ended";
    return 0;
  }

  // Assembles n bytes most significant first: bytes 01 F4 give 500. With n 0 it reads nothing and
  // returns 0.
  std::uint64_t big_endian(int n) {
    std::uint64_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | next();
    return value;
  }

  // Info below 24 is the argument itself, and 24 to 27 mean one, two, four or eight following
  // bytes.
  std::uint64_t read_argument(int info) {
    if (info < 24) return static_cast<std::uint64_t>(info);
    // Info 28 to 31 give width 0. That is reported as a failure and reads no bytes, leaving
    // argument 0 and no second failure below.
    const int width = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    EXPECT_NE(width, 0) << "indefinite or reserved length at offset " << at_;
    const std::uint64_t value = big_endian(width);
    // The width the value needs. 10 belongs in the initial byte, 200 needs one byte, 500 two and
    // 70000 four. So an encoder writing 10 with info 24 fails the next check.
    const int shortest = value < 24 ? 0 : value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
    EXPECT_EQ(width, shortest) << "head wider than needed for " << value << " at offset " << at_;
    return value;
  }

  // Info 20 to 22 are the simple values false, true and null. Info 25, 26 and 27 are half, single
  // and double floats, and anything else fails.
  std::string simple_or_float(int info) {
    switch (info) {
      case 20: return "false";
      case 21: return "true";
      case 22: return "null";
      default: break;
    }
    double value = 0.0;
    int width = 0;
    // Decodes the half like half_exact_doubles and applies the sign afterwards. 0xBC00 has
    // exponent 15 and mantissa 0, so it decodes to -1.0, and 0x8000 to -0.0.
    if (info == 25) {
      width = 2;
      ++halves;
      const auto half = static_cast<std::uint32_t>(big_endian(2));
      const int exponent = static_cast<int>((half >> 10) & 0x1F);
      const int mantissa = static_cast<int>(half & 0x3FF);
      value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
      if (half & 0x8000) value = -value;
    } else if (info == 26) {
      width = 4;
      ++singles;
      // The 32 bits are reinterpreted as a float, and widening that float to double is exact.
      value = std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(4)));
    } else if (info == 27) {
      width = 8;
      ++doubles;
      value = std::bit_cast<double>(big_endian(8));
    } else {
      ADD_FAILURE() << "simple value " << info << " at offset " << at_;
    }
    // A value that decodes correctly but used more bytes than needed still fails. 0.5 written as
    // an 8-byte double is an example, since 2 bytes hold it.
    EXPECT_EQ(width, shortest_float_width(value)) << support::json_number(value) << " at offset " << at_;
    // The comparison with the JSON writer relies on json_number giving the same digits that writer
    // produced for the decoded double.
    return support::json_number(value);
  }

  // Uses the library's JSON string writer so quoting and escaping match the JSON output exactly.
  static std::string quoted(const std::string& text) {
    support::JsonWriter writer;
    writer.string(text);
    return writer.take();
  }

  // at_ is the offset of the next unread byte; failure messages report it to locate bad items.
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Each package is written as CBOR and decoded back to compact JSON. The decoded text must equal
// write_ir_json's, so both encodings hold the same keys in the same order with the same values.
TEST(PackageWriter, CborHoldsTheSameItemsInTheirShortestWidths) {
  // The two models are temporaries in an initializer list and live until the loop ends.
  for (const core::Model& model : {small_classification_tree(), small_regression_tree()}) {
    const ModelPackageIr package = package::model_to_ir(model);
    support::CborWriter writer;
    // Serialising into the CBOR writer fills the buffer that writer.bytes() then exposes.
    serialize(package, writer);
    CborToJson decoded(writer.bytes());
    // A single item() must cover the whole package, and at_end then confirms nothing follows it.
    EXPECT_EQ(decoded.item(), write_ir_json(package).value());
    EXPECT_TRUE(decoded.at_end());
    // 1.0, 0.5, 1.5, 40.0, -2.0 ... fit in 16 bits, 100000.0 in 32; 0.1, 1e-7, -0.00001 and 1e16
    // (5^16 needs 38 significant bits) need 64.
    EXPECT_GT(decoded.halves, 0);
    // Only the regression package has floats needing 4 or 8 bytes, so exact counts are checked for
    // it alone.
    if (package.model.task == "regression") {
      EXPECT_EQ(decoded.singles, 1);
      EXPECT_EQ(decoded.doubles, 4);
    }
  }
}

// ---- Single records ---------------------------------------------------------------------------

NodeTreeNode leaf_node() {
  // Fields left unset, such as class counts and impurity, must not appear in any encoding, so
  // stats hold only sample_count.
  return {NodeTreeNode::Leaf{.node_id = 3,
                             .depth = 2,
                             .leaf = {LeafPayload::RegressionValue{.value = 0.5}},
                             .stats = {.sample_count = 10}}};
}

// The same record is written compactly, pretty and as CBOR, checking that key order and the
// omission of unset stats agree across all three.
TEST(RecordWriter, ALeafNodeInEachEncoding) {
  EXPECT_EQ(to_json_text(leaf_node()),
            R"({"kind":"leaf","node_id":3,"depth":2,"leaf":{"prediction_kind":"regression_value","value":0.5},)"
            R"("stats":{"sample_count":10}})");

  // A JsonWriter in Pretty layout, fed directly by serialize, gives the same indentation as the
  // package-level pretty writer.
  support::JsonWriter pretty(support::JsonWriter::Layout::Pretty);
  serialize(leaf_node(), pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"kind\": \"leaf\",\n"
            "  \"node_id\": 3,\n"
            "  \"depth\": 2,\n"
            "  \"leaf\": {\n"
            "    \"prediction_kind\": \"regression_value\",\n"
            "    \"value\": 0.5\n"
            "  },\n"
            "  \"stats\": {\n"
            "    \"sample_count\": 10\n"
            "  }\n"
            "}");

  support::CborWriter cbor;
  serialize(leaf_node(), cbor);
  const std::span<const std::uint8_t> bytes = cbor.bytes();
  // The stats tail compared below is 15 bytes, so this keeps bytes.end() minus 15 inside the
  // buffer.
  ASSERT_GE(bytes.size(), 15u);
  EXPECT_EQ(bytes.front(), 0xA5);  // kind, node_id, depth, leaf, stats
  // The stats map closes the node: one entry, the 12-byte key, then 10.
  const std::vector<std::uint8_t> stats = {0xA1, 0x6C, 's', 'a', 'm', 'p', 'l', 'e', '_', 'c', 'o', 'u', 'n', 't', 0x0A};
  // Comparing the tail shows stats is the last pair and that a count of 10 fits in its initial
  // byte.
  EXPECT_TRUE(std::equal(stats.begin(), stats.end(), bytes.end() - static_cast<std::ptrdiff_t>(stats.size())));
}

// Two uppercase digits per byte with no separators: byte 0xA5 becomes "A5". Expected CBOR in the
// tests is written the same way.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Serialises any record overload into a fresh writer and returns the hex, so expectations can be
// compared as strings or by substr.
template <class T>
std::string cbor_hex(const T& record) {
  support::CborWriter writer;
  serialize(record, writer);
  return hex(writer.bytes());
}

// A CBOR text string of fewer than 24 bytes, in hex.
std::string cbor_text_hex(std::string_view text) {
  // 0x60 plus the length is the text-string head only while the length is below 24. "sample_count"
  // gives 0x6C and "threshold_upper_bound" 0x75. Longer strings would need a separate length byte
  // this does not add.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(0x60 + text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return hex(bytes);
}

TEST(RecordWriter, OptionalFieldsAndUnitVariantsInJsonAndCbor) {
  // An empty but present vector is kept as [] and counts toward the map size, unlike an absent
  // optional, which drops its key.
  const NodeStats empty_counts{.sample_count = 1, .class_counts = std::vector<double>{}};
  // NaN in a statistic is written as null in both forms, with the key still present, so the map
  // head stays A2.
  const NodeStats nan_impurity{.sample_count = 1, .impurity = std::numeric_limits<double>::quiet_NaN()};
  const Aggregation without_base{.kind = "k", .tree_weights = {}, .normalize_by_weight_sum = false};
  Aggregation with_base = without_base;
  with_base.base_score = 0.5;
  Aggregation nan_base = without_base;
  // NaN in base_score becomes null in JSON, but its CBOR tail starts with F9, a 16-bit float head,
  // so the value stays a float there.
  nan_base.base_score = std::numeric_limits<double>::quiet_NaN();
  // A default-built split still writes all seven keys, with empty strings, zero numbers and a null
  // upper bound.
  const BinarySplit no_bound{BinarySplit::NumericBinThreshold{}};
  // A variant with no fields is written as a one-pair map holding only its tag under "op".
  const PostprocessingStep identity{PostprocessingStep::Identity{}};
  const FeatureBinning binary{FeatureBinning::Binary{.feature_index = 4}};
  struct Case {
    const char* name;
    std::string json;
    std::string expected_json;
    std::string cbor;
    std::string expected_cbor;  // the whole CBOR form, or its map head
  };
  // Most expectations check only the first byte, where A followed by a digit is a map head with
  // that many pairs: A3 without base_score, A4 with it. The NaN-impurity and identity cases spell
  // out the whole encoding.
  const Case cases[] = {
      {"empty class counts stay an empty list", to_json_text(empty_counts), R"({"sample_count":1,"class_counts":[]})",
       cbor_hex(empty_counts).substr(0, 2), "A2"},
      {"a statistic that is NaN keeps its key, as null in both forms", to_json_text(nan_impurity),
       R"({"sample_count":1,"impurity":null})", cbor_hex(nan_impurity),
       "A2" + cbor_text_hex("sample_count") + "01" + cbor_text_hex("impurity") + "F6"},
      {"any other optional NaN is null in JSON only", to_json_text(nan_base),
       R"({"kind":"k","tree_weights":[],"normalize_by_weight_sum":false,"base_score":null})",
       cbor_hex(nan_base).substr(cbor_hex(nan_base).size() - 6), "F97E00"},
      {"absent base score leaves no key", to_json_text(without_base),
       R"({"kind":"k","tree_weights":[],"normalize_by_weight_sum":false})", cbor_hex(without_base).substr(0, 2), "A3"},
      {"present base score comes last", to_json_text(with_base),
       R"({"kind":"k","tree_weights":[],"normalize_by_weight_sum":false,"base_score":0.5})",
       cbor_hex(with_base).substr(0, 2), "A4"},
      {"absent upper bound is null", to_json_text(no_bound),
       R"({"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"","operator":"",)"
       R"("threshold_bin":0,"threshold_upper_bound":null,"comparison_dtype":""})",
       cbor_hex(no_bound).substr(0, 2), "A7"},
      {"a unit variant is its tag alone", to_json_text(identity), R"({"op":"identity"})", cbor_hex(identity),
       "A1" + cbor_text_hex("op") + cbor_text_hex("identity")},
      {"binary binning has two keys", to_json_text(binary), R"({"kind":"binary","feature_index":4})",
       cbor_hex(binary).substr(0, 2), "A2"},
  };
  // The strings are all computed in the array above, so each check here is a plain string
  // comparison labelled by its case name.
  for (const Case& c : cases) {
    EXPECT_EQ(c.json, c.expected_json) << c.name;
    EXPECT_EQ(c.cbor, c.expected_cbor) << c.name;
  }
  // The null of an absent upper bound is the simple value null in CBOR as well.
  EXPECT_NE(cbor_hex(no_bound).find(cbor_text_hex("threshold_upper_bound") + "F6"), std::string::npos);
}

TEST(RecordWriter, JsonValuesSortTheirKeys) {
  // An infinite upper bound in a lone record must come out as null. Contrast the package writer,
  // which clamps infinite bin bounds.
  const BinarySplit split{BinarySplit::NumericBinThreshold{.feature_index = 2,
                                                           .feature_name = "f2",
                                                           .operator_ = "<=",
                                                           .threshold_bin = 7,
                                                           .threshold_upper_bound = std::numeric_limits<double>::infinity(),
                                                           .comparison_dtype = "uint16"}};
  support::JsonWriter writer;
  // The value form sorts its keys alphabetically, so split_type falls between operator and
  // threshold_bin.
  to_json_value(split).write(writer);
  EXPECT_EQ(writer.text(),
            R"({"comparison_dtype":"uint16","feature_index":2,"feature_name":"f2","operator":"<=",)"
            R"("split_type":"numeric_bin_threshold","threshold_bin":7,"threshold_upper_bound":null})");
  // Text written directly keeps the declared field order, starting with the split_type tag.
  EXPECT_EQ(to_json_text(split),
            R"({"split_type":"numeric_bin_threshold","feature_index":2,"feature_name":"f2","operator":"<=",)"
            R"("threshold_bin":7,"threshold_upper_bound":null,"comparison_dtype":"uint16"})");
}

// A double that JSON cannot hold, where null would not read back, refuses the whole package and
// says where it stands; optional values become null; CBOR keeps every value.
TEST(PackageWriter, RefusesDoublesThatNullWouldNotReadBack) {
  // Each case corrupts one double in a fresh regression package, then checks both JSON writers and
  // the CBOR writer. The error text names the value's path with dotted fields and bracketed
  // indices.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer. Each receives infinity and NaN
    // so it can choose which one to plant.
    void (*spoil)(ModelPackageIr&, double, double);
    std::string expected;  // the error message, or empty when the package is written
  };
  const Case cases[] = {
      {"a bin bound",
       [](ModelPackageIr& p, double, double n) {
         // Sets the first bound of feature 0, which is -2.0 in the regression tree.
         std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).boundaries[0].upper_bound = n;
       },
       "Cannot write the model package as JSON: preprocessing.numeric_binning.features[0].boundaries[0].upper_bound "
       "is NaN, which JSON cannot hold."},
      {"a leaf value",
       [](ModelPackageIr& p, double, double n) {
         // Node 2 is the leaf whose value is -0.00001, and its RegressionValue is overwritten with
         // NaN.
         auto& tree = std::get<TreeDefinition::NodeTree>(p.model.trees[0].value);
         std::get<LeafPayload::RegressionValue>(std::get<NodeTreeNode::Leaf>(tree.nodes[2].value).leaf.value).value = n;
       },
       "Cannot write the model package as JSON: model.trees[0].nodes[2].leaf.value is NaN, which JSON cannot hold."},
      {"a list element",
       [](ModelPackageIr& p, double i, double) { p.model.aggregation.tree_weights[0] = i; },
       "Cannot write the model package as JSON: model.aggregation.tree_weights[0] is inf, which JSON cannot hold."},
      {"optional values are null",
       [](ModelPackageIr& p, double i, double n) {
         // base_score and gain are optional, so NaN and infinity here become null and the package
         // is still written.
         p.model.aggregation.base_score = n;
         auto& tree = std::get<TreeDefinition::NodeTree>(p.model.trees[0].value);
         std::get<NodeTreeNode::BinaryBranch>(tree.nodes[0].value).stats.gain = i;
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new package per case keeps one case's corruption from leaking into the next.
    ModelPackageIr package = package::model_to_ir(small_regression_tree());
    c.spoil(package, inf, nan);
    const auto compact = write_ir_json(package);
    const auto pretty = write_ir_json_pretty(package);
    // An empty expected message means the package must be written with both optional values
    // present as null.
    if (c.expected.empty()) {
      ASSERT_TRUE(compact.has_value()) << c.name;
      EXPECT_NE(compact->find(R"("gain":null)"), std::string::npos) << c.name;
      EXPECT_NE(compact->find(R"("base_score":null)"), std::string::npos) << c.name;
    } else {
      // Compact and pretty must both refuse, each with the identical message.
      ASSERT_FALSE(compact.has_value()) << c.name;
      EXPECT_EQ(compact.error().message(), c.expected) << c.name;
      ASSERT_FALSE(pretty.has_value()) << c.name;
      EXPECT_EQ(pretty.error().message(), c.expected) << c.name;
    }
    // CBOR can hold NaN and infinity, so serialisation yields bytes even for packages that JSON
    // refused.
    support::CborWriter cbor;
    serialize(package, cbor);
    EXPECT_FALSE(cbor.bytes().empty()) << c.name;
  }
}

// An infinite bin bound, in the binning or at a split, is written as the largest finite double of
// its sign; elsewhere an infinity stays what it was (refused, or null where optional).
TEST(PackageWriter, WritesInfiniteBinBoundsAsTheLargestFiniteDouble) {
  // Sets both binning bounds and the split's threshold bound to infinities, plus an infinite
  // optional gain.
  const double inf = std::numeric_limits<double>::infinity();
  ModelPackageIr package = package::model_to_ir(small_regression_tree());
  auto& bounds = std::get<FeatureBinning::Numeric>(package.preprocessing.numeric_binning.features[0].value).boundaries;
  bounds.front().upper_bound = -inf;
  bounds.back().upper_bound = inf;
  auto& tree = std::get<TreeDefinition::NodeTree>(package.model.trees[0].value);
  auto& root = std::get<NodeTreeNode::BinaryBranch>(tree.nodes[0].value);
  std::get<BinarySplit::NumericBinThreshold>(root.split.value).threshold_upper_bound = -inf;
  root.stats.gain = inf;
  const auto compact = write_ir_json(package);
  // On failure the streamed message prints the writer's error, which names the offending path.
  ASSERT_TRUE(compact.has_value()) << compact.error().message();
  // The clamped bounds do not count as unwritable, so this check finds nothing in the package.
  EXPECT_FALSE(json_unwritable_number(package).has_value());
  // -infinity becomes the most negative finite double and +infinity the largest. Each bound is
  // found just before its closing brace.
  EXPECT_NE(compact->find(R"("upper_bound":-1.7976931348623157e308})"), std::string::npos);
  EXPECT_NE(compact->find(R"("upper_bound":1.7976931348623157e308})"), std::string::npos);
  EXPECT_NE(compact->find(R"("threshold_upper_bound":-1.7976931348623157e308,)"), std::string::npos);
  // Gain is not a bin bound, so its infinity is not clamped but written as null, as an optional.
  EXPECT_NE(compact->find(R"("gain":null)"), std::string::npos);
  const auto pretty = write_ir_json_pretty(package);
  ASSERT_TRUE(pretty.has_value());
  // Pretty output clamps the same way; the search stops before the line break that follows the
  // value.
  EXPECT_NE(pretty->find(R"("upper_bound": -1.7976931348623157e308)"), std::string::npos);
  // The answers to Python keep writing null for every non-finite double.
  EXPECT_NE(to_json_text(root.split).find(R"("threshold_upper_bound":null)"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::ir
