// Writing optimized models as compiled artifacts and loading them back: the frame, the payload, the
// checks of the stored runtime, and predictions after a round trip.

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/optimized_model_artifact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../ir/cbor_fixtures.h"
#include "core/ir/package_reader.h"
#include "core/ir/writer.h"
#include "core/package/model_to_ir.h"
#include "core/runtime/optimized_model.h"
#include "core/training/training.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/cbor_writer.h"
#include "support/pool.h"
#include "../model/predictions.h"

namespace veltrane::artifact {
namespace {

using core::Task;
using core::TrainAlgorithm;
using training::TrainConfig;
using core::TreeType;
using runtime::OptimizedModel;
using runtime::OptimizedRuntime;
using Rows = std::vector<std::vector<double>>;
using Bytes = std::vector<std::uint8_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Small reproducible generator for test data: each unit() advances a 64-bit linear congruential
// state and scales its top 53 bits by 2^53 into a double in [0, 1).
struct Lcg {
  std::uint64_t state;
  double unit() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

// Four features: f0 numeric with missing values, f1 binary, f2 and f3 numeric.
Rows make_rows(std::size_t n, std::uint64_t seed, bool specials) {
  Lcg lcg{seed};
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    // The elements of a braced list are evaluated left to right, and f0 takes a second draw only
    // when it is not missing, so rows use different numbers of draws but depend on the seed alone.
    // f0 is a multiple of 0.25 in [0, 10), f1 is 1 with probability 0.4, f2 lies in [-5, 5) and f3
    // is an integer from 0 to 5.
    std::vector<double> row{lcg.unit() < 0.1 ? kNaN : std::floor(lcg.unit() * 40.0) / 4.0,
                            lcg.unit() < 0.4 ? 1.0 : 0.0, lcg.unit() * 10.0 - 5.0, std::floor(lcg.unit() * 6.0)};
    // With `specials`, each of features 0, 2 and 3 is replaced with probability 0.15 by NaN, +inf,
    // -inf or 1e308, picked by an index from 0 to 3, and f1 becomes NaN with probability 0.1. Only
    // the prediction rows ask for these values.
    if (specials) {
      const double odd[] = {kNaN, kInf, -kInf, 1e308};
      for (const std::size_t feature : {0u, 2u, 3u}) {
        if (lcg.unit() < 0.15) row[feature] = odd[static_cast<std::size_t>(lcg.unit() * 4.0)];
      }
      if (lcg.unit() < 0.1) row[1] = kNaN;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

double target(const std::vector<double>& row, Task task, int classes) {
  // A missing f0 counts as 3. Example: row {NaN, 1, 0, 2} scores 1.2 + 0 + 2 + 0.6 = 3.8, which
  // gives class 1 for two classes (above 2) and class 1 for three (above 0 but not above 4).
  const double x0 = std::isnan(row[0]) ? 3.0 : row[0];
  const double score = 0.4 * x0 - 0.8 * row[2] + 2.0 * row[1] + 0.3 * row[3];
  if (task == Task::Regression) return score;
  if (classes == 2) return score > 2.0 ? 1.0 : 0.0;
  return score > 4.0 ? 2.0 : (score > 0.0 ? 1.0 : 0.0);
}

// One kind of trained model. The families list fills these fields by position, so the trailing
// numbers of an entry are, in order, classes, n_trees and multi_target.
struct Family {
  std::string name;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
  core::SplitStrategy split = core::SplitStrategy::AxisAligned;
  int classes = 3;
  std::size_t n_trees = 6;
  bool multi_target = false;  // a second target, the first negated
};

core::Model train(const Family& family) {
  // Every family trains on the same 500 rows from seed 7, with no special values.
  const Rows rows = make_rows(500, 7, false);
  std::vector<double> targets;
  for (const auto& row : rows) targets.push_back(target(row, family.task, family.classes));
  // The table uses automatic numeric binning. The check is EXPECT rather than ASSERT because this
  // helper returns a value.
  auto table = data::Table::with_options(rows, targets, 1, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.algorithm = family.algorithm;
  config.task = family.task;
  config.tree_type = family.tree_type;
  config.split_strategy = family.split;
  config.physical_cores = 1;
  config.max_depth = 5;
  // A single decision tree keeps the config's own tree count. Only forests and boosting take the
  // family's n_trees, which may be 0.
  if (family.algorithm != TrainAlgorithm::Dt) config.n_trees = family.n_trees;
  std::vector<double> negated;
  for (const double value : targets) negated.push_back(-value);
  // The multi-target table pairs the table's own targets with their negation as the other target.
  auto model = family.multi_target ? training::train(data::MultiTargetDenseTable({negated}, *table), config)
                                   : training::train(*table, config);
  EXPECT_TRUE(model.has_value()) << family.name;
  return std::move(*model);
}

// Built once and returned by reference. The tests below pick entries by index (0 cart
// classification, 1 oblique, 2 id3, 3 oblivious, 4 cart regression, 7 forest, 10 boosting), so
// reordering the list changes what those tests check.
const std::vector<Family>& families() {
  using core::SplitStrategy;
  static const std::vector<Family> all = {
      {"dt_classification_cart", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
      {"dt_classification_oblique", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, SplitStrategy::Oblique},
      {"dt_classification_id3", TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
      {"dt_classification_oblivious", TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious},
      {"dt_regression_cart", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart},
      {"dt_regression_oblique", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, SplitStrategy::Oblique},
      {"dt_regression_oblivious", TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
      {"rf_classification", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart},
      {"rf_regression", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart},
      {"gbm_regression_oblivious", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious},
      {"gbm_classification", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned,
       2},
      // Boosting without a stage predicts its base score; a multi-target tree its first target.
      {"gbm_classification_without_stages", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart,
       SplitStrategy::AxisAligned, 2, 0},
      {"gbm_regression_without_stages", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious,
       SplitStrategy::AxisAligned, 3, 0},
      {"dt_regression_multi_target", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart,
       SplitStrategy::AxisAligned, 3, 6, true},
  };
  return all;
}

void collect_layouts(const OptimizedRuntime& runtime, std::set<std::size_t>& out) {
  // Records the variant index of this runtime and of every member of runtimes that hold `trees`,
  // so the first test can check that the families between them reach every layout.
  out.insert(runtime.value.index());
  std::visit(
      [&](const auto& r) {
        // Only runtimes with a `trees` member recurse; for the others the requires-expression
        // removes the loop at compile time.
        if constexpr (requires { r.trees; }) {
          for (const OptimizedRuntime& member : r.trees) collect_layouts(member, out);
        }
      },
      runtime.value);
}

// Compares bit patterns rather than values, so a NaN prediction must match as NaN and the sign of
// a zero must match too. A failing ASSERT returns only from this helper.
void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual, const std::string& at) {
  ASSERT_EQ(expected.size(), actual.size()) << at;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[i]), std::bit_cast<std::uint64_t>(actual[i]))
        << at << " row " << i << ": " << expected[i] << " vs " << actual[i];
  }
}

void expect_same_predictions(const core::Model& model, const OptimizedModel& optimized, const std::string& at) {
  const bool classifies = model.class_labels().has_value();
  // Both a single row and a batch of 300 rows, each with special values from seed 99, so the
  // optimized form's one-row and batch results are each checked against the model's own
  // predictions.
  for (const std::size_t n : {1u, 300u}) {
    const Rows rows = make_rows(n, 99, true);
    const auto expected_values = predict_rows(model, rows);
    const auto actual_values = optimized.predict_rows(rows);
    ASSERT_TRUE(expected_values.has_value()) << at << ": " << expected_values.error().message();
    ASSERT_TRUE(actual_values.has_value()) << at << ": " << actual_values.error().message();
    expect_same_bits(*expected_values, *actual_values, at);
    // Only models with class labels have probabilities to compare, and these are compared row by
    // row.
    if (!classifies) continue;
    const auto expected = *predict_proba_rows(model, rows);
    const auto actual = *optimized.predict_proba_rows(rows);
    ASSERT_EQ(expected.size(), actual.size()) << at;
    for (std::size_t i = 0; i < expected.size(); ++i) expect_same_bits(expected[i], actual[i], at + " probabilities");
  }
}

// The message of a failed load, or "loaded" on success. `cores` is passed through unchanged; the
// tests below try nullopt, 0, 1 and counts above the machine's.
std::string load_error(const Bytes& bytes, std::optional<std::size_t> cores = 1) {
  auto loaded = deserialize_compiled(bytes, cores);
  return loaded ? "loaded" : loaded.error().message();
}

// Serializes an optimized form built from a clone, so the caller keeps its model.
Bytes artifact_of(const core::Model& model) {
  auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
  EXPECT_TRUE(optimized.has_value());
  return *serialize_compiled(*optimized);
}

TEST(CompiledArtifact, EveryLayoutRoundTripsAndPredictsAsTheModel) {
  // With four physical cores reported, a load that names no core count gets a four-thread
  // executor, as checked below.
  const support::ScopedPhysicalCoreCountOverride four_cores(4);
  std::set<std::size_t> layouts;
  for (const Family& family : families()) {
    // Each family goes through the full cycle: it is trained, optimized, serialized,
    // header-checked and loaded with no core count, and then its projection, thread count, stored
    // runtime and predictions are compared.
    const core::Model model = train(family);
    auto optimized = runtime::OptimizedModel::create(model.clone(), 2, std::nullopt);
    ASSERT_TRUE(optimized.has_value());
    auto bytes = serialize_compiled(*optimized);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), 8u);
    // The first eight bytes are the fixed frame header, the same bytes that `framed` writes.
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 8), (Bytes{0x56, 0x54, 0x43, 0x41, 0x01, 0x00, 0x01, 0x00}));
    auto loaded = deserialize_compiled(*bytes, std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << family.name << ": " << loaded.error().message();
    // The loaded form keeps the projection that the optimized form wrote.
    EXPECT_EQ(loaded->feature_projection(), optimized->feature_projection()) << family.name;
    EXPECT_EQ(loaded->executor().thread_count(), 4u);
    // The loaded object stores the runtime it was given: written again, it stores the same one.
    EXPECT_EQ(read_compiled_artifact(*serialize_compiled(*loaded))->runtime, read_compiled_artifact(*bytes)->runtime)
        << family.name;
    expect_same_predictions(model, *loaded, family.name);
    // The model rebuilt from the package predicts every target of complete rows as the written one.
    Rows complete;
    // Rows with a NaN in any feature are dropped, so the all-target comparison sees only complete
    // rows.
    for (const auto& row : make_rows(200, 5, false)) {
      if (std::none_of(row.begin(), row.end(), [](double v) { return std::isnan(v); })) complete.push_back(row);
    }
    // The model rebuilt from the stored package keeps its multi-target flag and its tree count.
    EXPECT_EQ(loaded->model().is_multi_target(), family.multi_target) << family.name;
    EXPECT_EQ(loaded->model().tree_count(), model.tree_count()) << family.name;
    EXPECT_EQ(*predict_all_rows(loaded->model(), complete), *predict_all_rows(model, complete)) << family.name;
    // Layouts are collected from the loaded runtime, so the final count covers what loading
    // produces.
    collect_layouts(loaded->runtime(), layouts);
  }
  // Some family, directly or through a member, must have produced every alternative of the runtime
  // variant.
  EXPECT_EQ(layouts.size(), std::variant_size_v<OptimizedRuntime::Variant>);
}

TEST(CompiledArtifact, HeaderChecksInOrder) {
  // The cases change bytes of one good artifact. Bytes 0 to 3 are the magic, bytes 4 and 5 a
  // version read little-endian (0 then 1 reads as 256), and byte 6 the backend. The cases fix the
  // order of the checks: length first, then magic, version and backend, and last the payload,
  // which for the bare eight-byte header fails at its end.
  const Bytes good = artifact_of(train(families()[4]));
  const auto with = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
    Bytes out = good;
    // Copies the good bytes and overwrites the listed positions.
    for (const auto& [at, value] : changes) out[at] = value;
    return out;
  };
  struct Case {
    std::string name;
    Bytes input;
    std::string message;
  };
  // "version before backend" breaks both fields at once and expects the version's message, so
  // swapping those two checks would fail it.
  const Case cases[] = {
      {"empty", {}, "Compiled artifact is too short: expected at least 8 bytes, found 0."},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7),
       "Compiled artifact is too short: expected at least 8 bytes, found 7."},
      {"header alone", Bytes(good.begin(), good.begin() + 8),
       "Failed to decode compiled artifact: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole "
       "buffer\" })."},
      {"magic", with({{0, 'A'}, {1, 'B'}, {2, 'C'}, {3, 'D'}}),
       "Compiled artifact has invalid magic bytes: [65, 66, 67, 68]."},
      {"big-endian version", with({{4, 0}, {5, 1}}), "Unsupported compiled artifact version: 256."},
      {"version before backend", with({{4, 2}, {6, 3}}), "Unsupported compiled artifact version: 2."},
      {"backend", with({{6, 9}}), "Unsupported compiled artifact backend: 9."},
  };
  // Each message is compared whole, including the decoder's text for a payload failure.
  for (const Case& c : cases) EXPECT_EQ(load_error(c.input), c.message) << c.name;
}

Bytes framed(const Bytes& payload) {
  // Prepends the eight-byte header of a valid artifact, so the cases below test only their
  // payloads.
  const std::uint8_t header[] = {0x56, 0x54, 0x43, 0x41, 0x01, 0x00, 0x01, 0x00};
  Bytes out(sizeof(header) + payload.size());
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + sizeof(header));
  return out;
}

template <class T>
Bytes cbor(const T& value) {
  // The IR value's CBOR as the library writes it, copied into a byte vector to serve as a payload
  // part.
  support::CborWriter writer;
  ir::serialize(value, writer);
  const auto bytes = writer.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

TEST(CompiledArtifact, PayloadMapForms) {
  using namespace ir::testing;
  // The regression tree family supplies the parts. Its model has four features, which is why the
  // identity projection checked at the end is 0 to 3.
  const core::Model model = train(families()[4]);
  auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
  // The parts are encoded separately so that each case can assemble its own map. The projection
  // becomes a CBOR array of unsigned integers.
  const Bytes ir_bytes = cbor(package::model_to_ir(model));
  const Bytes runtime_bytes = cbor(read_compiled_artifact(*serialize_compiled(*optimized))->runtime);
  Bytes projection = array(optimized->feature_projection().size());
  for (const std::size_t f : optimized->feature_projection()) projection = cat({projection, uint(f)});
  struct Case {
    std::string name;
    Bytes payload;
    std::string message;
  };
  // Keys match as text or byte strings in any order, unknown keys are skipped, indefinite-length
  // maps load, and bytes after the map are ignored. The decoder refuses wrong types, missing or
  // repeated parts and negative projection entries, and it also refuses an unknown simple value
  // under an unknown key, so skipped values are still decoded. A missing semantic_ir is named
  // before a missing runtime. In "runtime twice" the second value is a lone break byte, yet the
  // refusal names the repeated key.
  const Case cases[] = {
      {"written order", cat({map(3), text("semantic_ir"), ir_bytes, text("runtime"), runtime_bytes,
                             text("feature_projection"), projection}),
       "loaded"},
      {"byte keys, other order, unknown key, indefinite map",
       cat({raw({0xBF}), bytes("runtime"), runtime_bytes, text("extra"), cbor_of_json("[1, {\"a\": null}]"),
            bytes("feature_projection"), projection, bytes("semantic_ir"), ir_bytes, raw({0xFF})}),
       "loaded"},
      {"trailing bytes", cat({map(2), text("semantic_ir"), ir_bytes, text("runtime"), runtime_bytes, raw({0xFF, 0})}),
       "loaded"},
      {"array payload", cat({array(0)}), "Failed to decode compiled artifact: Semantic(None, \"invalid type: sequence, expected map\")."},
      {"neither part", cat({map(0)}), "Failed to decode compiled artifact: Semantic(None, \"missing field `semantic_ir`\")."},
      {"no runtime", cat({map(1), text("semantic_ir"), ir_bytes}),
       "Failed to decode compiled artifact: Semantic(None, \"missing field `runtime`\")."},
      {"runtime twice", cat({map(3), text("runtime"), runtime_bytes, text("runtime"), raw({0xFF}), text("semantic_ir"), ir_bytes}),
       "Failed to decode compiled artifact: Semantic(None, \"duplicate field `runtime`\")."},
      {"negative projection entry",
       cat({map(3), text("semantic_ir"), ir_bytes, text("runtime"), runtime_bytes, text("feature_projection"),
            array(1), neg(0)}),
       "Failed to decode compiled artifact: Semantic(None, \"unexpected negative integer\")."},
      {"unknown simple value under an unknown key",
       cat({map(3), text("semantic_ir"), ir_bytes, text("runtime"), runtime_bytes, text("x"), raw({0xF0})}),
       "Failed to decode compiled artifact: Semantic(None, \"invalid type: simple, expected known simple value\")."},
  };
  // Each payload gets a valid header, so only its decoding is tested.
  for (const Case& c : cases) EXPECT_EQ(load_error(framed(c.payload)), c.message) << c.name;

  // Without a stored projection every feature of the model is read, in order.
  for (const Bytes& absent : {cat({map(2), text("semantic_ir"), ir_bytes, text("runtime"), runtime_bytes}),
                              cat({map(3), text("semantic_ir"), ir_bytes, text("runtime"), runtime_bytes,
                                   text("feature_projection"), null()})}) {
    auto identity = deserialize_compiled(framed(absent), 1);
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    EXPECT_EQ(identity->feature_projection(), (std::vector<std::size_t>{0, 1, 2, 3}));
  }
}

TEST(CompiledArtifact, ThreadCountIsConsideredLast) {
  // The core count is checked after the bytes. Zero cores is refused on a good artifact, but a
  // five-byte input reports its length first. A request above the four cores gets four threads,
  // and a request for one core gets no pool.
  const support::ScopedPhysicalCoreCountOverride four_cores(4);
  const Bytes good = artifact_of(train(families()[4]));
  EXPECT_EQ(load_error(good, 0), "Requested 0 physical cores, but the available physical core count is 4.");
  EXPECT_EQ(load_error(Bytes(good.begin(), good.begin() + 5), 0),
            "Compiled artifact is too short: expected at least 8 bytes, found 5.");
  EXPECT_EQ(deserialize_compiled(good, 64)->executor().thread_count(), 4u);
  EXPECT_EQ(deserialize_compiled(good, 1)->executor().pool(), nullptr);
}

// Stored runtimes that do not fit their model are refused before anything predicts with them.
TEST(CompiledArtifact, RefusesStoredRuntimesThatDoNotFit) {
  using RNode = runtime::OptimizedBinaryRegressorNode;
  // Each payload is read back from a freshly trained artifact; the comments name the family at
  // each index.
  const auto payload_of = [](const Family& family) { return *read_compiled_artifact(artifact_of(train(family))); };
  const CompiledArtifactPayload regressor = payload_of(families()[4]);     // dt_regression_cart
  const CompiledArtifactPayload standard = payload_of(families()[2]);      // dt_classification_id3
  const CompiledArtifactPayload forest = payload_of(families()[7]);        // rf_classification
  const CompiledArtifactPayload boosted = payload_of(families()[10]);      // gbm_classification
  const CompiledArtifactPayload oblivious = payload_of(families()[3]);     // dt_classification_oblivious
  const CompiledArtifactPayload classifier = payload_of(families()[0]);    // dt_classification_cart
  using CNode = runtime::OptimizedBinaryClassifierNode;
  // These accessors assume the layout each family produces: std::get throws if a base holds
  // another layout, and first_branch also needs the first node to be a branch.
  const auto flat_classifier = [](CompiledArtifactPayload& p) -> std::vector<CNode>& {
    return std::get<OptimizedRuntime::BinaryClassifier>(p.runtime.value).nodes;
  };
  const auto arena = [](CompiledArtifactPayload& p) -> std::vector<runtime::OptimizedClassifierNode>& {
    return std::get<OptimizedRuntime::StandardClassifier>(p.runtime.value).nodes;
  };
  const auto first_branch = [](CompiledArtifactPayload& p) -> RNode::Branch& {
    auto& nodes = std::get<OptimizedRuntime::BinaryRegressor>(p.runtime.value).nodes;
    return std::get<RNode::Branch>(nodes.front().value);
  };
  struct Case {
    std::string name;
    const CompiledArtifactPayload* base;
    std::function<void(CompiledArtifactPayload&)> damage;
    std::string detail;
  };
  const Case cases[] = {
      {"jump to itself", &regressor, [&](auto& p) { first_branch(p).jump_index = 0; },
       "node 0 jumps to entry 0 of"},
      {"jump past the list", &regressor, [&](auto& p) { first_branch(p).jump_index = 1000; },
       "node 0 jumps to entry 1000 of"},
      {"missing jump backwards", &regressor, [&](auto& p) { first_branch(p).missing_jump_index = 0; },
       "node 0 sends missing values to entry 0 of"},
      {"feature past the projection", &regressor, [&](auto& p) { first_branch(p).feature_index = 1000; },
       "node 0 reads compact feature 1000, but the projection has"},
      {"another missing bin", &regressor,
       [&](auto& p) { first_branch(p).missing_bin = static_cast<std::uint16_t>(*first_branch(p).missing_bin + 1); },
       "but the model's missing bin is"},
      {"projection past the features", &regressor, [](auto& p) { p.feature_projection->back() = 4; },
       "names input feature 4, but the model has 4 features"},
      {"projection naming a feature twice", &regressor,
       [](auto& p) { p.feature_projection->push_back(p.feature_projection->back()); },
       "which does not follow"},
      {"empty node list", &regressor,
       [](auto& p) { std::get<OptimizedRuntime::BinaryRegressor>(p.runtime.value).nodes.clear(); },
       "a node list is empty"},
      {"other layout", &regressor,
       [](auto& p) { p.runtime.value = OptimizedRuntime::ObliviousRegressor{{}, {}, {0.0}}; },
       "the runtime's layout ObliviousRegressor differs from the model's BinaryRegressor"},
      {"cycle in a node arena", &standard,
       [](auto& p) {
         auto& tree = std::get<OptimizedRuntime::StandardClassifier>(p.runtime.value);
         for (auto& node : tree.nodes) {
           if (auto* multiway = std::get_if<runtime::OptimizedClassifierNode::Multiway>(&node.value)) {
             // Points every present child of the first multiway node at the root, so a walk down
             // from the root meets the root again.
             for (std::size_t& child : multiway->child_lookup) {
               if (child != runtime::kNoChild) child = tree.root;
             }
             break;
           }
         }
       },
       "is reached again below itself"},
      // A dense lookup as long as a package's far bin would make it: no trained model stores one.
      {"a child lookup past the stored bins", &standard,
       [](auto& p) {
         for (auto& node : std::get<OptimizedRuntime::StandardClassifier>(p.runtime.value).nodes) {
           if (auto* multiway = std::get_if<runtime::OptimizedClassifierNode::Multiway>(&node.value)) {
             // One entry past the 256 that a stored lookup holds, with max_bin_index raised to 256
             // to match the new length.
             multiway->child_lookup.resize(257, runtime::kNoChild);
             multiway->max_bin_index = 256;
             break;
           }
         }
       },
       "has 257 child lookup entries, more than the 256 a stored lookup holds"},
      {"child outside the arena", &standard,
       [](auto& p) { std::get<OptimizedRuntime::StandardClassifier>(p.runtime.value).root = 100000; },
       "the root 100000 lies outside"},
      {"forest without members", &forest,
       [](auto& p) { std::get<OptimizedRuntime::ForestClassifier>(p.runtime.value).trees.clear(); },
       "the runtime has 0 members for the model's 6"},
      {"short probability list", &forest,
       [](auto& p) {
         // The first leaf of member 2 loses one probability, which leaves 2 entries for the
         // model's 3 classes.
         auto& member = std::get<OptimizedRuntime::ForestClassifier>(p.runtime.value).trees[2];
         auto& nodes = std::get<OptimizedRuntime::BinaryClassifier>(member.value).nodes;
         for (auto& node : nodes) {
           if (auto* leaf = std::get_if<runtime::OptimizedBinaryClassifierNode::Leaf>(&node.value)) {
             leaf->probabilities.pop_back();
             break;
           }
         }
       },
       "member 2: a probability list has 2 entries for 3 class labels"},
      {"stage weights", &boosted,
       [](auto& p) { std::get<OptimizedRuntime::BoostedBinaryClassifier>(p.runtime.value).tree_weights.pop_back(); },
       "stage weights for"},
      {"one class label", &boosted,
       [](auto& p) { std::get<OptimizedRuntime::BoostedBinaryClassifier>(p.runtime.value).class_labels = {1.0}; },
       "the runtime has 1 class labels for the model's 2"},
      // A classifier's class at each entry comes from the model's node it stands for.
      {"a flat list of one leaf for a tree of splits", &classifier,
       [&](auto& p) { flat_classifier(p) = {CNode{CNode::Leaf{{1.0, 0.0, 0.0}}}}; },
       "entry 0 is not of the kind of the model's node"},
      {"a flat entry no node stands for", &classifier,
       [&](auto& p) { flat_classifier(p).push_back(CNode{CNode::Leaf{{1.0, 0.0, 0.0}}}); },
       "stands for no node of the model's tree"},
      {"an arena of another size", &standard,
       [&](auto& p) { arena(p).push_back({runtime::OptimizedClassifierNode::Leaf{{1.0, 0.0, 0.0}}}); },
       "nodes for the model's"},
      {"an arena leaf become a split", &standard,
       [&](auto& p) {
         auto& nodes = arena(p);
         std::vector<std::size_t> leaves;
         // Needs two leaves. The first becomes a binary split whose two children are both the
         // second, so the arena keeps its size and only that node's kind differs from the model's.
         for (std::size_t i = 0; i < nodes.size(); ++i) {
           if (std::holds_alternative<runtime::OptimizedClassifierNode::Leaf>(nodes[i].value)) leaves.push_back(i);
         }
         ASSERT_GE(leaves.size(), 2u);
         nodes[leaves[0]] = {runtime::OptimizedClassifierNode::Binary{.feature_index = 0,
                                                                      .threshold_bin = 0,
                                                                      .children = {leaves[1], leaves[1]},
                                                                      .missing_bin = std::nullopt,
                                                                      .missing_child = std::nullopt,
                                                                      .missing_probabilities = std::nullopt}};
       },
       "is not of the kind of the model's node"},
      {"leaves for other levels", &oblivious,
       [](auto& p) { std::get<OptimizedRuntime::ObliviousClassifier>(p.runtime.value).leaf_values.pop_back(); },
       "leaves"},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy of the shared base, and write_compiled_artifact writes the
    // damaged payload, so the refusal comes from loading. The message must start with the
    // stored-runtime prefix (rfind at position 0 tests a prefix) and must contain the case's
    // detail.
    CompiledArtifactPayload damaged = *c.base;
    c.damage(damaged);
    const std::string message = load_error(write_compiled_artifact(damaged));
    EXPECT_EQ(message.rfind("Failed to decode compiled artifact: stored runtime: ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << c.name << ": " << message;
  }
}

// The value a refusal names.
double damaged_value(std::string_view shown) {
  // The reverse of the names the refusals use: "NaN", "-inf", and anything else is taken as +inf.
  if (shown == "NaN") return kNaN;
  return shown == "-inf" ? -kInf : kInf;
}

// `bytes` with the first null written under the text key `key` replaced by the double `value`.
Bytes with_float_for_null(const Bytes& bytes, const std::string& key, double value) {
  // For a text key shorter than 24 bytes, as all keys here are, the CBOR head is 0x60 plus its
  // length, followed by the key and then null (0xF6). For "gain" the pattern is 0x64 g a i n 0xF6.
  Bytes pattern{static_cast<std::uint8_t>(0x60 + key.size())};
  pattern.insert(pattern.end(), key.begin(), key.end());
  pattern.push_back(0xf6);
  // std::search finds only the first occurrence. When there is none, the test fails and the bytes
  // come back unchanged.
  const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  EXPECT_NE(at, bytes.end()) << "no null under " << key;
  if (at == bytes.end()) return bytes;
  const auto null_at = at + static_cast<std::ptrdiff_t>(pattern.size() - 1);
  Bytes out(bytes.begin(), null_at);
  // 0xFB heads a CBOR double; its eight bytes follow, most significant first, and everything after
  // the null is kept.
  out.push_back(0xfb);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  // Example: 1.0 has bits 0x3FF0000000000000 and is written FB 3F F0 00 00 00 00 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  out.insert(out.end(), null_at + 1, bytes.end());
  return out;
}

// An artifact holds only values that a JSON package could: a NaN anywhere in either part, or an
// infinity anywhere but in a bin's upper bound, is refused at load as the JSON reader refuses a null
// in its place, so no loaded model predicts from a value its package could not carry or writes a
// package that reads back as another model. Infinite bin bounds load, and their JSON text holds
// the largest finite double of the same sign.
TEST(CompiledArtifact, RefusesValuesThatAJsonPackageCannotHold) {
  const auto payload_of = [](const Family& family) { return *read_compiled_artifact(artifact_of(train(family))); };
  const CompiledArtifactPayload regressor = payload_of(families()[4]);    // dt_regression_cart
  const CompiledArtifactPayload classifier = payload_of(families()[0]);   // dt_classification_cart
  const CompiledArtifactPayload oblique = payload_of(families()[1]);      // dt_classification_oblique
  const CompiledArtifactPayload standard = payload_of(families()[2]);     // dt_classification_id3
  const CompiledArtifactPayload forest = payload_of(families()[7]);       // rf_classification
  const CompiledArtifactPayload boosted = payload_of(families()[10]);     // gbm_classification
  using ir::NodeTreeNode;
  // The first tree's node list. first_in returns the index and body of the first node that holds
  // Body, and that index is the one the refusal's path names.
  const auto nodes = [](CompiledArtifactPayload& p) -> std::vector<NodeTreeNode>& {
    return std::get<ir::TreeDefinition::NodeTree>(p.semantic_ir.model.trees.at(0).value).nodes;
  };
  // The position of the first element of a kind in a list of unions, whose path the refusal names.
  const auto first_in = []<class Body, class List>(List& all, std::type_identity<Body>) -> std::pair<std::size_t, Body*> {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (auto* body = std::get_if<Body>(&all[i].value)) return {i, body};
    }
    ADD_FAILURE() << "no such node";
    return {0, nullptr};
  };
  // The first leaf and the first binary branch of the first tree, each with its index.
  const auto leaf = [&](CompiledArtifactPayload& p) { return first_in(nodes(p), std::type_identity<NodeTreeNode::Leaf>{}); };
  const auto branch = [&](CompiledArtifactPayload& p) {
    return first_in(nodes(p), std::type_identity<NodeTreeNode::BinaryBranch>{});
  };
  // The first branch's split, which must be against a numeric bin; std::get throws otherwise.
  const auto bin_split = [&](CompiledArtifactPayload& p) -> std::pair<std::size_t, ir::BinarySplit::NumericBinThreshold*> {
    auto [i, body] = branch(p);
    return {i, &std::get<ir::BinarySplit::NumericBinThreshold>(body->split.value)};
  };
  // The upper bound of feature 0's first bin, which must have numeric binning.
  const auto lowest_bound = [](CompiledArtifactPayload& p) -> double& {
    return std::get<ir::FeatureBinning::Numeric>(p.semantic_ir.preprocessing.numeric_binning.features[0].value)
        .boundaries[0]
        .upper_bound;
  };
  using RNode = runtime::OptimizedBinaryRegressorNode;
  using CNode = runtime::OptimizedBinaryClassifierNode;
  using MNode = runtime::OptimizedClassifierNode;
  const auto at = [](std::size_t i) { return std::to_string(i); };
  struct Case {
    std::string name;
    const CompiledArtifactPayload* base;
    // Damages the payload; returns the path of the damaged value, empty when the artifact still loads.
    std::function<std::string(CompiledArtifactPayload&)> damage;
    // The value the refusal names, or for an artifact that loads a text its model's package holds.
    std::string value;
    // What the reader says it wanted: a finite f64 for most values, and any f64 but NaN for bin
    // bounds.
    std::string expected = "a finite f64";
    // A statistic, which the writer writes as null when it is not finite, as JSON does: the bytes
    // get the value in that null's place, as a writer of its own would put it there.
    bool statistic = false;
  };
  const Case cases[] = {
      // The package.
      {"leaf value", &regressor,
       [&](auto& p) {
         // Package paths start at semantic_ir and follow field names, with list positions in
         // brackets, as the reader's refusal prints them.
         auto [i, body] = leaf(p);
         std::get<ir::LeafPayload::RegressionValue>(body->leaf.value).value = kNaN;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].leaf.value";
       },
       "NaN"},
      {"class count", &classifier,
       [&](auto& p) {
         auto [i, body] = leaf(p);
         body->stats.class_counts->at(1) = kInf;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].stats.class_counts[1]";
       },
       "inf"},
      {"class value of a leaf", &classifier,
       [&](auto& p) {
         auto [i, body] = leaf(p);
         std::get<ir::LeafPayload::ClassIndex>(body->leaf.value).class_value = kNaN;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].leaf.class_value";
       },
       "NaN"},
      {"class label", &classifier,
       [](auto& p) {
         p.semantic_ir.output_schema.class_order->at(2) = kNaN;
         return std::string("semantic_ir.output_schema.class_order[2]");
       },
       "NaN"},
      {"oblique threshold", &oblique,
       [&](auto& p) {
         auto [i, body] = branch(p);
         std::get<ir::BinarySplit::ObliqueLinearCombination>(body->split.value).threshold = kInf;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].split.threshold";
       },
       "inf"},
      {"tree weight", &forest,
       [](auto& p) {
         // The weight is set whatever kind of tree the fourth entry holds.
         std::visit([](auto& tree) { tree.weight = kNaN; }, p.semantic_ir.model.trees.at(3).value);
         return std::string("semantic_ir.model.trees[3].weight");
       },
       "NaN"},
      {"stage weight", &boosted,
       [](auto& p) {
         p.semantic_ir.model.aggregation.tree_weights.at(1) = -kInf;
         return std::string("semantic_ir.model.aggregation.tree_weights[1]");
       },
       "-inf"},
      // Optional values: JSON would write null, which reads back as absent.
      {"optional impurity", &classifier,
       [&](auto& p) {
         // The third field keeps its default expectation, and the fourth marks the value as a
         // statistic.
         auto [i, body] = branch(p);
         body->stats.impurity = kNaN;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].stats.impurity";
       },
       "NaN", "a finite f64", true},
      {"optional gain", &regressor,
       [&](auto& p) {
         auto [i, body] = branch(p);
         body->stats.gain = -kInf;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].stats.gain";
       },
       "-inf", "a finite f64", true},
      {"optional base score", &boosted,
       [](auto& p) {
         // The base score is optional but not a statistic. Its case does not patch the bytes and
         // still expects a refusal, so the writer keeps the NaN as written.
         p.semantic_ir.model.aggregation.base_score = kNaN;
         return std::string("semantic_ir.model.aggregation.base_score");
       },
       "NaN"},
      {"optional training fraction", &boosted,
       [](auto& p) {
         p.semantic_ir.training_metadata.other_gradient_fraction = kInf;
         return std::string("semantic_ir.training_metadata.other_gradient_fraction");
       },
       "inf"},
      // Bin bounds may be infinite, never NaN.
      {"lowest bin bound of -inf", &regressor,
       [&](auto& p) {
         // A -inf bound loads, and its JSON text holds the lowest finite double in its place,
         // which is what the case's value checks.
         lowest_bound(p) = -kInf;
         return std::string();
       },
       R"({"bin":0,"upper_bound":-1.7976931348623157e308})"},
      {"split bound of -inf", &regressor,
       [&](auto& p) {
         // An empty value is found in any text, so this case checks only that the artifact loads
         // and that its package writes.
         bin_split(p).second->threshold_upper_bound = -kInf;
         return std::string();
       },
       ""},
      {"bin bound of NaN", &regressor,
       [&](auto& p) {
         // NaN is refused even in a bin bound, with the reader's weaker expectation named.
         lowest_bound(p) = kNaN;
         return std::string("semantic_ir.preprocessing.numeric_binning.features[0].boundaries[0].upper_bound");
       },
       "NaN", "an f64 other than NaN"},
      {"split bound of NaN", &classifier,
       [&](auto& p) {
         auto [i, split] = bin_split(p);
         split->threshold_upper_bound = kNaN;
         return "semantic_ir.model.trees[0].nodes[" + at(i) + "].split.threshold_upper_bound";
       },
       "NaN", "an f64 other than NaN"},
      // The runtime, which predicts without looking at the package's values.
      {"runtime leaf value", &regressor,
       [&](auto& p) {
         auto& list = std::get<OptimizedRuntime::BinaryRegressor>(p.runtime.value).nodes;
         auto [i, body] = first_in(list, std::type_identity<RNode::Leaf>{});
         // Runtime values are checked too. Their paths start at runtime and name the layout and
         // then the node's alternative.
         body->value = kNaN;
         return "runtime.BinaryRegressor.nodes[" + at(i) + "].Leaf";
       },
       "NaN"},
      {"runtime stop value", &regressor,
       [&](auto& p) {
         auto& list = std::get<OptimizedRuntime::BinaryRegressor>(p.runtime.value).nodes;
         auto [i, body] = first_in(list, std::type_identity<RNode::Branch>{});
         body->missing_value = kInf;
         return "runtime.BinaryRegressor.nodes[" + at(i) + "].Branch.missing_value";
       },
       "inf"},
      {"runtime member probability", &forest,
       [&](auto& p) {
         auto& member = std::get<OptimizedRuntime::ForestClassifier>(p.runtime.value).trees[2];
         auto& list = std::get<OptimizedRuntime::BinaryClassifier>(member.value).nodes;
         auto [i, body] = first_in(list, std::type_identity<CNode::Leaf>{});
         body->probabilities[1] = kNaN;
         return "runtime.ForestClassifier.trees[2].BinaryClassifier.nodes[" + at(i) + "].Leaf[1]";
       },
       "NaN"},
      {"runtime oblique weight", &oblique,
       [&](auto& p) {
         auto& list = std::get<OptimizedRuntime::BinaryClassifier>(p.runtime.value).nodes;
         auto [i, body] = first_in(list, std::type_identity<CNode::ObliqueBranch>{});
         body->weights[1] = -kInf;
         return "runtime.BinaryClassifier.nodes[" + at(i) + "].ObliqueBranch.weights[1]";
       },
       "-inf"},
      {"runtime oblique threshold", &oblique,
       [&](auto& p) {
         auto& list = std::get<OptimizedRuntime::BinaryClassifier>(p.runtime.value).nodes;
         auto [i, body] = first_in(list, std::type_identity<CNode::ObliqueBranch>{});
         body->threshold = kNaN;
         return "runtime.BinaryClassifier.nodes[" + at(i) + "].ObliqueBranch.threshold";
       },
       "NaN"},
      {"runtime fallback probability", &standard,
       [&](auto& p) {
         auto& list = std::get<OptimizedRuntime::StandardClassifier>(p.runtime.value).nodes;
         auto [i, body] = first_in(list, std::type_identity<MNode::Multiway>{});
         body->fallback_probabilities[0] = kInf;
         return "runtime.StandardClassifier.nodes[" + at(i) + "].Multiway.fallback_probabilities[0]";
       },
       "inf"},
      {"runtime class label", &classifier,
       [](auto& p) {
         std::get<OptimizedRuntime::BinaryClassifier>(p.runtime.value).class_labels[0] = kNaN;
         return std::string("runtime.BinaryClassifier.class_labels[0]");
       },
       "NaN"},
      {"runtime stage weight", &boosted,
       [](auto& p) {
         std::get<OptimizedRuntime::BoostedBinaryClassifier>(p.runtime.value).tree_weights[0] = kInf;
         return std::string("runtime.BoostedBinaryClassifier.tree_weights[0]");
       },
       "inf"},
      {"runtime base score", &boosted,
       [](auto& p) {
         std::get<OptimizedRuntime::BoostedBinaryClassifier>(p.runtime.value).base_score = kNaN;
         return std::string("runtime.BoostedBinaryClassifier.base_score");
       },
       "NaN"},
  };
  for (const Case& c : cases) {
    CompiledArtifactPayload damaged = *c.base;
    const std::string path = c.damage(damaged);
    Bytes bytes = write_compiled_artifact(damaged);
    // For a statistic the writer left a null where the value was, so the double is spliced in
    // under the key given by the path's last part, for example "impurity" from
    // "...stats.impurity".
    if (c.statistic) bytes = with_float_for_null(bytes, path.substr(path.rfind('.') + 1), damaged_value(c.value));
    // An empty path means the damage is allowed: the artifact must load, and its model's JSON text
    // must contain the case's value.
    if (path.empty()) {
      auto loaded = deserialize_compiled(bytes, 1);
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message();
      // The loaded model is turned back into a package and written as JSON, and the case's value
      // is searched for in that text.
      auto text = ir::write_ir_json(package::model_to_ir(loaded->model()));
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
      EXPECT_NE(text->find(c.value), std::string::npos) << c.name;
      continue;
    }
    // Otherwise the refusal must name the value as the reader shows it, what it expected, and the
    // full path.
    EXPECT_EQ(load_error(bytes), "Failed to decode compiled artifact: Semantic(None, \"invalid value: floating point `" +
                                     c.value + "`, expected " + c.expected + " at " + path + "\").")
        << c.name;
  }
}

// Another writer may give a float in half or single precision: a NaN or an infinity in those widths
// is refused as the double would be, wherever it stands, in the package or in the runtime, and a
// finite value in them loads.
TEST(CompiledArtifact, RefusesNonFiniteFloatsOfEveryWidth) {
  const core::Model model = train(families()[4]);  // dt_regression_cart
  const Bytes good = artifact_of(model);
  const CompiledArtifactPayload payload = *read_compiled_artifact(good);
  const auto& nodes = std::get<ir::TreeDefinition::NodeTree>(payload.semantic_ir.model.trees.at(0).value).nodes;
  std::size_t leaf = 0;
  while (!std::holds_alternative<ir::NodeTreeNode::Leaf>(nodes.at(leaf).value)) ++leaf;
  const double value =
      std::get<ir::LeafPayload::RegressionValue>(std::get<ir::NodeTreeNode::Leaf>(nodes[leaf].value).leaf.value).value;
  const auto& runtime_nodes = std::get<OptimizedRuntime::BinaryRegressor>(payload.runtime.value).nodes;
  std::size_t runtime_leaf = 0;
  // The runtime leaf that holds the same value. at() throws if there is none, and the value must
  // not be NaN for == to match.
  for (;; ++runtime_leaf) {
    const auto* body = std::get_if<runtime::OptimizedBinaryRegressorNode::Leaf>(&runtime_nodes.at(runtime_leaf).value);
    if (body != nullptr && body->value == value) break;
  }
  // The double as the writer gives it; a leaf's value is both in the package and in the runtime.
  Bytes written{0xFB};
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) written.push_back(static_cast<std::uint8_t>(bits >> shift));
  // The nine CBOR bytes of the value occur at least twice. The payload map writes semantic_ir
  // before runtime, so the first match is taken as the package's leaf and the second as the
  // runtime's.
  const auto first = std::search(good.begin(), good.end(), written.begin(), written.end());
  ASSERT_NE(first, good.end());
  const auto second = std::search(first + 1, good.end(), written.begin(), written.end());
  ASSERT_NE(second, good.end());
  const std::string package_path = "semantic_ir.model.trees[0].nodes[" + std::to_string(leaf) + "].leaf.value";
  const std::string runtime_path = "runtime.BinaryRegressor.nodes[" + std::to_string(runtime_leaf) + "].Leaf";
  struct Case {
    std::string name;
    Bytes item;
    std::string shown;  // empty: the artifact loads
  };
  // A half item is a 0xF9 head and two bytes and a single item is 0xFA and four, as CBOR writes
  // floats.
  const Case cases[] = {
      {"half NaN", {0xF9, 0x7E, 0x00}, "NaN"},
      {"half infinity", {0xF9, 0x7C, 0x00}, "inf"},
      {"half minus infinity", {0xF9, 0xFC, 0x00}, "-inf"},
      {"single NaN", {0xFA, 0x7F, 0xC0, 0x00, 0x00}, "NaN"},
      {"single infinity", {0xFA, 0x7F, 0x80, 0x00, 0x00}, "inf"},
      {"half one", {0xF9, 0x3C, 0x00}, ""},
      {"single largest finite", {0xFA, 0x7F, 0x7F, 0xFF, 0xFF}, ""},
  };
  for (const Case& c : cases) {
    // Each case damages one place at a time, first the package's leaf and then the runtime's, and
    // expects that place's path in the refusal.
    for (const auto& [at, path] : {std::pair{first, package_path}, std::pair{second, runtime_path}}) {
      // The nine bytes of the double are replaced by a shorter float item. CBOR maps and arrays
      // count items rather than bytes, so nothing around the item needs to change.
      Bytes damaged(good.begin(), at);
      damaged.insert(damaged.end(), c.item.begin(), c.item.end());
      damaged.insert(damaged.end(), at + static_cast<std::ptrdiff_t>(written.size()), good.end());
      if (c.shown.empty()) {
        EXPECT_EQ(load_error(damaged), "loaded") << c.name << " at " << path;
        continue;
      }
      EXPECT_EQ(load_error(damaged), "Failed to decode compiled artifact: Semantic(None, \"invalid value: floating "
                                     "point `" + c.shown + "`, expected a finite f64 at " + path + "\").")
          << c.name << " at " << path;
    }
  }
}

// A model that holds a value its artifact could not is refused when it is written, with the detail
// its loading would give, told as a failure to encode, rather than written and found unreadable later.
TEST(CompiledArtifact, WriterRefusesWhatTheReaderRefuses) {
  core::Model model = train(families()[4]);  // dt_regression_cart
  // The first leaf in the tree's node list is damaged in the trained model itself. Building the
  // optimized form still succeeds, and the refusal comes only when it is serialized.
  auto& tree = std::get<regressor::DecisionTreeRegressor>(model.value);
  auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value);
  std::size_t damaged = 0;
  while (!std::holds_alternative<regressor::RegressionNode::Leaf>(standard.nodes[damaged].value)) ++damaged;
  std::get<regressor::RegressionNode::Leaf>(standard.nodes[damaged].value).value = kNaN;
  auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
  ASSERT_TRUE(optimized.has_value());
  auto written = serialize_compiled(*optimized);
  ASSERT_FALSE(written.has_value());
  // first_unsound_number gives the path within the package, and the writer's message puts
  // semantic_ir in front of it.
  const std::optional<ir::NumberAt> found = ir::first_unsound_number(package::model_to_ir(model));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->path.ends_with(".leaf.value")) << found->path;
  // The message is the reader's own, with "encode" in place of "decode".
  EXPECT_EQ(written.error().message(),
            "Failed to encode compiled artifact: Semantic(None, \"invalid value: floating point `NaN`, expected a "
            "finite f64 at semantic_ir." + found->path + "\").");
}

// A statistic that the package keeps only where it has one (a node's variance, a split's gain) can
// overflow when a bootstrap draw repeats a large target. The JSON text writes it as null, which
// reads back as absent; the artifact does the same, so both forms save and read back one model.
TEST(CompiledArtifact, AnOverflowedStatisticIsAbsentInBothForms) {
  core::Model model = train(families()[4]);  // dt_regression_cart
  auto& tree = std::get<regressor::DecisionTreeRegressor>(model.value);
  auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value);
  std::size_t leaf = 0;
  while (!std::holds_alternative<regressor::RegressionNode::Leaf>(standard.nodes[leaf].value)) ++leaf;
  // An infinite variance on the first leaf. first_unsound_number flags it, yet both writers below
  // accept the model.
  std::get<regressor::RegressionNode::Leaf>(standard.nodes[leaf].value).variance = kInf;
  ASSERT_TRUE(ir::first_unsound_number(package::model_to_ir(model)).has_value());

  auto json = ir::write_ir_json(package::model_to_ir(model));
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // The JSON text reads back, so its null variance is accepted there as absent.
  auto from_json = ir::read_model_package_json(*json);
  ASSERT_TRUE(from_json.has_value());
  auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
  ASSERT_TRUE(optimized.has_value());
  auto written = serialize_compiled(*optimized);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  auto loaded = deserialize_compiled(*written, 1);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const ir::ModelPackageIr from_artifact = package::model_to_ir(loaded->model());
  // Both read-back models write identical JSON without the variance. The original text holds it as
  // null; the rewritten text does not.
  EXPECT_EQ(*ir::write_ir_json(from_artifact), *ir::write_ir_json(*from_json));
  EXPECT_NE(json->find("\"variance\":null"), std::string::npos);
  EXPECT_EQ(ir::write_ir_json(from_artifact)->find("\"variance\":null"), std::string::npos);
}

// An oblivious leaf that no training row reached predicts the class its tree stored for it (its
// parent's majority), not the first class of its all-zero probabilities: the model, its optimized
// form on both the row and the batch path, and the form loaded from an artifact agree.
TEST(CompiledArtifact, EmptyObliviousLeafPredictsItsStoredClass) {
  for (const Family& family : {families()[3], Family{"rf_classification_oblivious", TrainAlgorithm::Rf,
                                                     Task::Classification, TreeType::Oblivious}}) {
    core::Model model = train(family);
    // Seed 7 gives the same rows as the first 400 of training, so the leaf that most training rows
    // reached is also reached by these rows.
    const Rows rows = make_rows(400, 7, false);
    // Empty the leaf most rows reach in every tree, and give it a class its counts would not.
    const auto empty_busiest_leaf = [](classifier::DecisionTreeClassifier& tree) {
      auto& levels = std::get<classifier::TreeStructure::Oblivious>(tree.structure.value);
      // Ties go to the first leaf with the largest sample count. Its counts become all zero and
      // its stored class becomes the last label's index, which is not the first class that
      // all-zero counts would give.
      std::size_t busiest = 0;
      for (std::size_t leaf = 0; leaf < levels.leaf_sample_counts.size(); ++leaf) {
        if (levels.leaf_sample_counts[leaf] > levels.leaf_sample_counts[busiest]) busiest = leaf;
      }
      levels.leaf_class_counts[busiest].assign(tree.class_labels.size(), 0.0);
      levels.leaf_class_indices[busiest] = tree.class_labels.size() - 1;
    };
    // A single tree is damaged directly; in a forest every member is damaged.
    if (auto* tree = std::get_if<classifier::DecisionTreeClassifier>(&model.value)) {
      empty_busiest_leaf(*tree);
    } else {
      for (classifier::DecisionTreeClassifier& member :
           std::get<std::vector<classifier::DecisionTreeClassifier>>(std::get<forest::RandomForest>(model.value).members)) {
        empty_busiest_leaf(member);
      }
    }
    // The damaged model is optimized and round-tripped through an artifact on one core.
    auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
    ASSERT_TRUE(optimized.has_value());
    auto loaded = deserialize_compiled(*serialize_compiled(*optimized), 1);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const std::vector<double> expected = *predict_rows(model, rows);
    // For the single tree, at least one row must predict 2.0, the last of the labels 0, 1 and 2
    // that the targets take.
    if (family.algorithm == TrainAlgorithm::Dt) {
      EXPECT_NE(std::count(expected.begin(), expected.end(), 2.0), 0) << family.name;
    }
    // Both the freshly optimized form and the form loaded from its artifact must match the model
    // bit for bit, on the whole batch and on each of the first 20 rows alone.
    for (const OptimizedModel* candidate : {&*optimized, &*loaded}) {
      expect_same_bits(expected, *candidate->predict_rows(rows), family.name + " batch");
      for (std::size_t i = 0; i < 20; ++i) {
        expect_same_bits({expected[i]}, *candidate->predict_rows({rows[i]}), family.name + " row");
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::artifact
