// The optimized twin of a categorical model: its predictions against the model's, its package and
// the raw missing-feature list.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/optimized_model_artifact.h"
#include "core/categorical/model.h"
#include "core/categorical/optimized_model.h"
#include "core/categorical/training.h"

namespace veltrane::categorical {
namespace {

using data::CategoricalRows;
using data::CategoricalValue;

// Checks that the optimized twin of a trained categorical model gives the same predictions,
// package bytes and IR as the model, and that it turns down the same inputs the model does. Each
// test builds its own synthetic rows with `fixture` and trains a model on them. It then calls
// `optimize_inference` with a core count and an optional list of raw missing features, and
// compares the twin with the model. The last two tests write the twin as a compiled artifact, read
// it back through `deserialize_compiled`, and check which message and error variant each corrupted
// artifact gets.
CategoricalValue t(std::string text) { return CategoricalValue::text(std::move(text)); }
// Wraps a double as a numeric cell; it is also used to put numbers into columns that otherwise
// hold text.
CategoricalValue n(double number) { return CategoricalValue::number(number); }

// Colour and size both move the target; a numeric column of noise between them. Enough rows that
// the runtime evaluates in chunks and in its pool.
struct Fixture {
  // Three cells per row, in the order colour, noise number, size.
  CategoricalRows rows;
  // One target per row, in the same order as `rows`.
  std::vector<double> targets;
};

// Returns n_rows + 2 rows. For example, r = 4 gives colour index 12 % 5 = 2 ("blue"), noise 28 %
// 11 = 6 and size index 1 ("m"). Its target is 2 * 10 + 1 + 6 * 0.1 = 21.6, so colour sets the
// tens, size the units and noise the tenths.
Fixture fixture(std::size_t n_rows) {
  const char* colours[] = {"red", "green", "blue", "white", "black"};
  const char* sizes[] = {"s", "m", "l"};
  Fixture f;
  for (std::size_t r = 0; r < n_rows; ++r) {
    f.rows.push_back({t(colours[(r * 3) % 5]), n(static_cast<double>((r * 7) % 11)), t(sizes[r % 3])});
    f.targets.push_back(static_cast<double>((r * 3) % 5) * 10.0 + static_cast<double>(r % 3) +
                        static_cast<double>((r * 7) % 11) * 0.1);
  }
  // Unseen categories, numbers in categorical columns and missing cells.
  f.rows.push_back({t("purple"), CategoricalValue::missing(), t("xl")});
  // The two extra targets below are pushed after both extra rows, so the "purple" row gets 1.0 and
  // this row gets 2.0.
  f.rows.push_back({n(2.0), n(3.0), CategoricalValue::missing()});
  f.targets.push_back(1.0);
  f.targets.push_back(2.0);
  return f;
}

// Compares raw bytes, so it is stricter than ==: 0.0 and -0.0 differ, and NaNs with the same bits
// match. The size check runs first so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// 3 strategies × 4 algorithm cases × 2 core counts give 24 comparisons. The 600 rows are enough
// for chunked and pooled evaluation.
TEST(CategoricalOptimizedModel, PredictsAsTheModelBitForBit) {
  const Fixture f = fixture(600);
  struct Case {
    const char* name;
    core::TrainAlgorithm algorithm;
    core::TreeType tree_type;
  };
  const Case cases[] = {
      {"dt", core::TrainAlgorithm::Dt, core::TreeType::Cart},
      {"rf", core::TrainAlgorithm::Rf, core::TreeType::Cart},
      {"gbm", core::TrainAlgorithm::Gbm, core::TreeType::Cart},
      {"gbm oblivious", core::TrainAlgorithm::Gbm, core::TreeType::Oblivious},
  };
  for (CategoricalStrategy strategy : {CategoricalStrategy::Dummy, CategoricalStrategy::Target,
                                       CategoricalStrategy::Fisher}) {
    for (const Case& c : cases) {
      const std::string name = std::string(strategy_name(strategy)) + "/" + c.name;
      training::TrainConfig config;
      config.task = core::Task::Regression;
      config.algorithm = c.algorithm;
      config.tree_type = c.tree_type;
      config.n_trees = 6;
      // Training uses one core, so any difference can only come from the twin's evaluation.
      config.physical_cores = 1;
      auto model = train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config,
                         CategoricalConfig{.categorical_features = std::nullopt, .target_smoothing = 5.0,
                                           .strategy = strategy});
      ASSERT_TRUE(model.has_value()) << name << ": " << model.error().message();
      // The same model is optimized for 1 and for 4 cores, and both results must match it exactly.
      for (std::size_t cores : {1u, 4u}) {
        auto optimized = model->optimize_inference(cores, std::nullopt);
        ASSERT_TRUE(optimized.has_value()) << name;
        const auto expected = model->predict_rows(f.rows);
        const auto got = optimized->predict_rows(f.rows);
        ASSERT_TRUE(expected.has_value() && got.has_value()) << name;
        EXPECT_TRUE(same_bits(*expected, *got)) << name << " with " << cores << " cores";
        // The twin writes the same package as the model it was made from.
        EXPECT_EQ(optimized->serialize(), model->serialize()) << name;
        EXPECT_EQ(optimized->to_ir(), model->to_ir()) << name;
      }
    }
  }
}

TEST(CategoricalOptimizedModel, ClassifierProbabilitiesAndErrors) {
  Fixture f = fixture(300);
  // Rows from the `fixture` loop become class 1 exactly when their colour index is 2 or more,
  // because index 1 tops out at 10 + 2 + 1.0 = 13. The two extra rows, with targets 1.0 and 2.0,
  // are class 0.
  for (double& target : f.targets) target = target >= 20.0 ? 1.0 : 0.0;
  training::TrainConfig config;
  config.task = core::Task::Classification;
  config.algorithm = core::TrainAlgorithm::Rf;
  config.n_trees = 4;
  config.physical_cores = 1;
  auto model = train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config,
                     CategoricalConfig{.categorical_features = std::nullopt, .target_smoothing = 20.0,
                                       .strategy = CategoricalStrategy::Fisher});
  ASSERT_TRUE(model.has_value());
  auto optimized = model->optimize_inference(2, std::nullopt);
  ASSERT_TRUE(optimized.has_value());
  // Compares the whole results, so a refusal on one side and values on the other would also fail.
  EXPECT_EQ(optimized->predict_proba_rows(f.rows), model->predict_proba_rows(f.rows));
  EXPECT_EQ(optimized->predict_rows(f.rows), model->predict_rows(f.rows));

  // A row of another width is refused as the plain model refuses it.
  const CategoricalRows narrower = {{t("red")}};
  // Four columns, with the last three shaped like a valid row, so extra width alone is refused.
  const CategoricalRows wider = {{t("id7"), t("red"), n(1), t("s")}};
  for (const CategoricalRows& rows : {narrower, wider}) {
    auto values = optimized->predict_rows(rows);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().message(), model->predict_rows(rows).error().message());
    auto probabilities = optimized->predict_proba_rows(rows);
    ASSERT_FALSE(probabilities.has_value());
    // Both prediction calls report the same width error.
    EXPECT_EQ(probabilities.error().message(), values.error().message());
  }
  // Zero cores is refused when the twin is created. Only the start of the message is checked,
  // because the available core count depends on the machine.
  auto cores = model->optimize_inference(0, std::nullopt);
  ASSERT_FALSE(cores.has_value());
  EXPECT_TRUE(cores.error().message().starts_with("Requested 0 physical cores, but the available physical core count is "));
}

// Raw columns listed as missing keep routing on every encoded column made from them; rows without
// missing encoded values predict the same whatever the list.
TEST(CategoricalOptimizedModel, MissingFeaturesAreRawColumns) {
  const Fixture f = fixture(200);
  training::TrainConfig config;
  config.task = core::Task::Regression;
  config.physical_cores = 1;
  auto model = train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config,
                     CategoricalConfig{.categorical_features = std::nullopt, .target_smoothing = 20.0,
                                       .strategy = CategoricalStrategy::Dummy});
  ASSERT_TRUE(model.has_value());
  // The first 50 rows come from the `fixture` loop, so none has a missing cell or an unseen
  // category.
  const CategoricalRows complete(f.rows.begin(), f.rows.begin() + 50);
  const auto expected = model->predict_rows(complete);
  // An empty list, one column, two columns, and a list that includes 99, beyond the three raw
  // columns. Every list is accepted, and none may change predictions on complete rows.
  for (const std::vector<std::uint64_t>& raw : {std::vector<std::uint64_t>{}, {0}, {1, 2}, {0, 1, 2, 99}}) {
    auto optimized = model->optimize_inference(1, raw);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_EQ(optimized->predict_rows(complete), expected) << raw.size();
  }
}

// The artifact keeps the frame of every compiled artifact; reading it rebuilds the twin from the
// package with no missing-feature list.
TEST(CategoricalOptimizedModel, CompiledArtifactRoundTrip) {
  const Fixture f = fixture(300);
  // Leaves out the two extra rows with unseen and missing values, so the comparison covers only
  // rows made by the `fixture` loop.
  const CategoricalRows seen(f.rows.begin(), f.rows.begin() + 300);
  training::TrainConfig config;
  config.task = core::Task::Regression;
  config.algorithm = core::TrainAlgorithm::Gbm;
  config.n_trees = 5;
  config.physical_cores = 1;
  for (CategoricalStrategy strategy : {CategoricalStrategy::Dummy, CategoricalStrategy::Target,
                                       CategoricalStrategy::Fisher}) {
    const std::string name(strategy_name(strategy));
    auto model = train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config,
                       CategoricalConfig{.categorical_features = std::nullopt, .target_smoothing = 20.0,
                                         .strategy = strategy});
    ASSERT_TRUE(model.has_value()) << name;
    // An explicit empty list is written here, while the reference below is built with no list at
    // all.
    auto optimized = model->optimize_inference(2, std::vector<std::uint64_t>{});
    ASSERT_TRUE(optimized.has_value()) << name;
    auto bytes = optimized->serialize_compiled();
    ASSERT_TRUE(bytes.has_value()) << name;
    ASSERT_GE(bytes->size(), 8u);
    // The artifact opens with the four magic letters and four more fixed header bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 8),
              (std::vector<std::uint8_t>{'V', 'T', 'C', 'A', 1, 0, 1, 0}));

    // Read back with 1 core, although the twin was written with 2.
    auto loaded = CategoricalOptimizedModel::deserialize_compiled(*bytes, 1);
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->input_schema, model->input_schema) << name;
    EXPECT_EQ(loaded->encoder, model->encoder) << name;
    EXPECT_EQ(loaded->config, model->config) << name;
    EXPECT_EQ(loaded->predict_rows(seen), optimized->predict_rows(seen)) << name;
    // Rebuilt with every feature's missing routing, whatever list the written twin had.
    auto read_back = CategoricalModel::deserialize(*model->serialize());
    ASSERT_TRUE(read_back.has_value());
    auto reference = read_back->optimize_inference(1, std::nullopt);
    ASSERT_TRUE(reference.has_value());
    // The loaded runtime equals one built from a read-back model with no missing list. The empty
    // list written at creation therefore did not carry through.
    EXPECT_EQ(loaded->optimized.runtime(), reference->optimized.runtime()) << name;
  }
}

TEST(CategoricalOptimizedModel, CompiledArtifactRefusals) {
  const Fixture f = fixture(100);
  training::TrainConfig config;
  config.task = core::Task::Regression;
  config.physical_cores = 1;
  auto model = train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config,
                     CategoricalConfig{.categorical_features = std::nullopt, .target_smoothing = 20.0,
                                       .strategy = CategoricalStrategy::Dummy});
  ASSERT_TRUE(model.has_value());
  // A valid twin artifact. Every corrupted case below starts from it.
  const std::vector<std::uint8_t> good = *model->optimize_inference(1, std::nullopt)->serialize_compiled();
  // A compiled artifact of the bare numeric model, with no categorical metadata.
  const std::vector<std::uint8_t> plain =
      *artifact::serialize_compiled(*runtime::OptimizedModel::create(model->model.clone(), 1, std::nullopt));
  // A package that its JSON text could not hold, which the twin could not write back.
  artifact::CompiledArtifactPayload unwritable = *artifact::read_compiled_artifact(good);
  // Writing accepts NaN smoothing, but reading it back fails the finiteness check.
  unwritable.semantic_ir.preprocessing.categorical->target_smoothing = std::numeric_limits<double>::quiet_NaN();
  // The package reader's refusals of an encoder it cannot use, reached through the artifact.
  auto with_encoder = [&good](void (*edit)(ir::CategoricalEncoder::Table&)) {
    artifact::CompiledArtifactPayload payload = *artifact::read_compiled_artifact(good);
    edit(std::get<ir::CategoricalEncoder::Table>(payload.semantic_ir.preprocessing.categorical->encoder.value));
    return artifact::write_compiled_artifact(payload);
  };
  const std::vector<std::uint8_t> category_twice = with_encoder([](ir::CategoricalEncoder::Table& table) {
    // Repeats the first category ("red" in the expected message) of the first dummy spec.
    table.dummy_specs[0].categories.push_back(table.dummy_specs[0].categories.front());
  });
  const std::vector<std::uint8_t> narrower =
      with_encoder([](ir::CategoricalEncoder::Table& table) { table.numeric_features.clear(); });
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> cores;
    std::string expected;
  };
  // Each case gives the bytes, the core count and the full expected message.
  const Case cases[] = {
      {"short", {'V', 'T', 'C', 'A'}, 1, "Compiled artifact is too short: expected at least 8 bytes, found 4."},
      {"version", {'V', 'T', 'C', 'A', 2, 0, 1, 0, 0xa0}, 1, "Unsupported compiled artifact version: 2."},
      {"plain model", plain, 1, "Invalid inference options: categorical transform metadata is missing."},
      {"smoothing not finite", artifact::write_compiled_artifact(unwritable), 1,
       "Failed to decode compiled artifact: Semantic(None, \"invalid value: floating point `NaN`, expected a finite "
       "f64 at semantic_ir.preprocessing.categorical.target_smoothing\")."},
      {"dummy category twice", category_twice, 1,
       "Invalid preprocessing section: preprocessing.categorical.encoder.dummy_specs[0].categories lists category "
       "'red' twice."},
      {"encoder narrower than the model", narrower, 1,
       "Invalid preprocessing section: preprocessing.categorical.encoder has an encoded width of 12, but "
       "model.num_features is 13."},
      {"header before cores", {'V', 'T', 'C', 'B', 1, 0, 1, 0}, 0,
       "Compiled artifact has invalid magic bytes: [86, 84, 67, 66]."},
  };
  for (const Case& c : cases) {
    auto loaded = CategoricalOptimizedModel::deserialize_compiled(c.bytes, c.cores);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.expected) << c.name;
  }
  // The package's refusal arrives as the artifact's own error, holding the package error.
  auto refused = CategoricalOptimizedModel::deserialize_compiled(category_twice, 1);
  ASSERT_FALSE(refused.has_value());
  const auto* ir_error = std::get_if<artifact::CompiledArtifactError::Ir>(&refused.error().value);
  ASSERT_NE(ir_error, nullptr);
  EXPECT_TRUE(std::holds_alternative<ir::IrError::InvalidPreprocessing>(ir_error->error.value));
  // Valid bytes with zero cores fail at the optimize step, not while decoding.
  auto cores = CategoricalOptimizedModel::deserialize_compiled(good, 0);
  ASSERT_FALSE(cores.has_value());
  EXPECT_TRUE(std::holds_alternative<artifact::CompiledArtifactError::Optimize>(cores.error().value));
  // The plain numeric reader turns down an artifact that carries categorical metadata.
  auto numeric = artifact::deserialize_compiled(good, 1);
  ASSERT_FALSE(numeric.has_value());
  EXPECT_EQ(numeric.error().message(), "Invalid inference options: categorical features are not supported in IR v1.");
}

}  // namespace
}  // namespace veltrane::categorical
