// A categorical model read back from its package, in JSON and in CBOR, and the packages it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/categorical/model.h"
#include "core/categorical/package.h"
#include "core/categorical/training.h"
#include "core/ir/package_reader.h"
#include "core/ir/writer.h"
#include "core/package/model_from_ir.h"
#include "support/cbor_cursor.h"
#include "support/cbor_writer.h"

namespace veltrane::categorical {
namespace {

using data::CategoricalRows;
using data::CategoricalValue;

// Short builders for a text cell and a numeric cell, so the fixture rows stay one line each.
CategoricalValue t(std::string text) { return CategoricalValue::text(std::move(text)); }
CategoricalValue n(double number) { return CategoricalValue::number(number); }

// Colour decides the target; a numeric column of noise beside it, and a column of sizes whose
// texts only some strategies are told to treat as categories.
struct Fixture {
  // Ninety rows of three cells each: a colour text, a number from 0 to 4, and a size text.
  CategoricalRows rows;
  // One regression target per row, 10 × (colour position + 1) + size position; row 5 is green and
  // "l", so its target is 10 × 2 + 2 = 22.
  std::vector<double> targets;
  // The first twelve rows. Because 4 and 3 share no factor, these hold each of the twelve colour
  // and size pairs exactly once.
  CategoricalRows probe;
};

Fixture fixture() {
  const char* colours[] = {"red", "green", "blue", "white"};
  const char* sizes[] = {"s", "m", "l"};
  Fixture f;
  for (std::size_t r = 0; r < 90; ++r) {
    // The numeric cell (r × 7) mod 5 cycles through 0 to 4 independently of the target; row 3 gets
    // 21 mod 5 = 1.
    f.rows.push_back({t(colours[r % 4]), n(static_cast<double>((r * 7) % 5)), t(sizes[r % 3])});
    f.targets.push_back(10.0 * static_cast<double>(r % 4 + 1) + static_cast<double>(r % 3));
  }
  for (std::size_t r = 0; r < 12; ++r) f.probe.push_back(f.rows[r]);
  return f;
}

// Trains a five-tree regression model on one core with the given algorithm and strategy and target
// smoothing 4. categorical_features is left unset, and the result is returned unchecked so a
// caller can inspect an error.
std::expected<CategoricalModel, CategoricalError> train_on(const Fixture& f, core::TrainAlgorithm algorithm,
                                                           CategoricalStrategy strategy) {
  training::TrainConfig config;
  config.task = core::Task::Regression;
  config.algorithm = algorithm;
  config.n_trees = 5;
  config.physical_cores = 1;
  const CategoricalConfig categorical{.categorical_features = std::nullopt, .target_smoothing = 4.0,
                                      .strategy = strategy};
  // No canaries: on this small periodic fixture they can stop boosting before its first stage.
  return train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config, categorical);
}

// Stops the test run through VELTRANE_CHECK instead of returning an error, so tests that only need
// a model get one directly.
CategoricalModel trained(core::TrainAlgorithm algorithm, CategoricalStrategy strategy) {
  auto model = train_on(fixture(), algorithm, strategy);
  VELTRANE_CHECK(model.has_value(), "fixture training failed");
  return std::move(*model);
}

// Writes the IR package as CBOR, reads the bytes back into IR, and only then builds the
// categorical model. A failed CBOR read is a check failure. Errors from categorical_model_from_ir
// are returned so callers can assert on them.
std::expected<CategoricalModel, ir::IrError> through_cbor(const ir::ModelPackageIr& package) {
  support::CborWriter writer;
  ir::serialize(package, writer);
  const std::vector<std::uint8_t> bytes = writer.take();
  support::CborCursor cursor(bytes);
  auto read = ir::read_model_package_cbor(cursor);
  VELTRANE_CHECK(read.has_value(), "a written package reads back");
  return categorical_model_from_ir(std::move(*read));
}

// Covers 3 strategies × 3 algorithms = 9 models. Each is read back from its JSON text and from
// CBOR, and both copies must match the original's schema, encoder, config, probe predictions and
// JSON text.
TEST(CategoricalModelPackage, RoundTripsEveryStrategyAndAlgorithm) {
  const Fixture f = fixture();
  const core::TrainAlgorithm algorithms[] = {core::TrainAlgorithm::Dt, core::TrainAlgorithm::Rf,
                                             core::TrainAlgorithm::Gbm};
  for (CategoricalStrategy strategy : {CategoricalStrategy::Dummy, CategoricalStrategy::Target,
                                       CategoricalStrategy::Fisher}) {
    for (core::TrainAlgorithm algorithm : algorithms) {
      // The algorithm appears by its enum integer, so failure messages read like "dummy/2".
      const std::string name = std::string(strategy_name(strategy)) + "/" +
                               std::to_string(static_cast<int>(algorithm));
      const CategoricalModel model = trained(algorithm, strategy);
      // n_trees() is optional. An absent count passes this check, and only an explicit zero fails
      // it.
      ASSERT_NE(model.model.n_trees(), std::optional<std::uint64_t>(0)) << name;
      const auto expected = model.predict_rows(f.probe);
      ASSERT_TRUE(expected.has_value()) << name;

      auto text = model.serialize();
      ASSERT_TRUE(text.has_value()) << name;
      auto from_json = CategoricalModel::deserialize(*text);
      ASSERT_TRUE(from_json.has_value()) << name << ": " << from_json.error().message();
      auto from_cbor = through_cbor(model.to_ir());
      ASSERT_TRUE(from_cbor.has_value()) << name << ": " << from_cbor.error().message();
      // Both read-back copies go through the same checks, so JSON and CBOR are held to the same
      // standard.
      for (const CategoricalModel* read : {&*from_json, &*from_cbor}) {
        EXPECT_EQ(read->input_schema, model.input_schema) << name;
        EXPECT_EQ(read->encoder, model.encoder) << name;
        EXPECT_EQ(read->config, model.config) << name;
        EXPECT_EQ(read->predict_rows(f.probe), expected) << name;
        // Written again, the package is the same text.
        EXPECT_EQ(read->serialize(), text) << name;
      }
    }
  }
}

TEST(CategoricalModelPackage, ClassifierRoundTripsItsProbabilities) {
  Fixture f = fixture();
  // Binarises the targets. Only colour positions 2 and 3 reach 30: blue with "s" is 30 and becomes
  // 1, while green with "l" is 22 and becomes 0.
  for (double& target : f.targets) target = target >= 30.0 ? 1.0 : 0.0;
  training::TrainConfig config;
  config.task = core::Task::Classification;
  config.physical_cores = 1;
  // Columns 0 and 2 are named as categorical here, so the number column stays numeric. Algorithm
  // and tree count keep the TrainConfig defaults.
  auto model = train(f.rows, f.targets, std::nullopt, 0, data::NumericBins::automatic(), config,
                     CategoricalConfig{.categorical_features = std::vector<std::size_t>{0, 2},
                                       .target_smoothing = 20.0,
                                       .strategy = CategoricalStrategy::Fisher});
  ASSERT_TRUE(model.has_value());
  // Reads the indented text, so deserialize has to accept pretty-printed JSON as well as the
  // compact form.
  auto read = CategoricalModel::deserialize(*model->serialize_pretty());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->config, model->config);
  // Probabilities are compared exactly, not within a tolerance.
  EXPECT_EQ(read->predict_proba_rows(f.probe), model->predict_proba_rows(f.probe));
}

// Requires the package to carry a categorical section whose encoder holds the Table alternative.
// std::get throws std::bad_variant_access otherwise, which is why the Fisher test below reaches
// its encoder directly.
ir::CategoricalEncoder::Table& table_encoder(ir::ModelPackageIr& package) {
  return std::get<ir::CategoricalEncoder::Table>(package.preprocessing.categorical->encoder.value);
}

// Each case edits a copy of a valid Dummy, single-tree package and expects one exact message.
// Cases with two edits pin down which check runs first.
TEST(CategoricalModelPackage, RefusalsInOrder) {
  const CategoricalModel model = trained(core::TrainAlgorithm::Dt, CategoricalStrategy::Dummy);
  const ir::ModelPackageIr good = model.to_ir();
  struct Case {
    const char* name;
    // A plain function pointer, so every edit lambda must be captureless.
    void (*edit)(ir::ModelPackageIr&);
    std::string expected;
  };
  const Case cases[] = {
      {"plain numeric package",
       [](ir::ModelPackageIr& p) {
         // With both the flag and the section gone, the refusal speaks of missing metadata rather
         // than a missing block.
         p.model.supports_categorical = false;
         p.preprocessing.categorical = std::nullopt;
       },
       "Invalid inference options: categorical transform metadata is missing."},
      {"flag without section", [](ir::ModelPackageIr& p) { p.preprocessing.categorical = std::nullopt; },
       "Invalid preprocessing section: categorical preprocessing block is missing."},
      // The numeric model is judged before the encoder and the strategy.
      {"numeric model before strategy",
       [](ir::ModelPackageIr& p) {
         p.model.algorithm = "svm";
         p.preprocessing.categorical->strategy = "one_hot";
       },
       "Unsupported algorithm: svm."},
      {"encoder before strategy",
       [](ir::ModelPackageIr& p) {
         // The fixture has three raw columns, so index 7 is out of range.
         std::get<ir::CategoricalEncoder::Table>(p.preprocessing.categorical->encoder.value).dummy_specs[0].feature_index =
             7;
         p.preprocessing.categorical->strategy = "one_hot";
       },
       "Invalid preprocessing section: categorical encoder column 7 is out of range for 3 columns."},
      {"strategy", [](ir::ModelPackageIr& p) { p.preprocessing.categorical->strategy = "one_hot"; },
       "Invalid preprocessing section: unsupported categorical strategy 'one_hot'."},
      // Read as it stands, such an encoder would make rows one column wider than the model's.
      {"dummy category twice",
       [](ir::ModelPackageIr& p) {
         // Appends a second "red" to the first dummy spec's category list.
         auto& categories = table_encoder(p).dummy_specs[0].categories;
         categories.push_back(categories.front());
       },
       "Invalid preprocessing section: preprocessing.categorical.encoder.dummy_specs[0].categories lists category "
       "'red' twice."},
      {"encoder wider than the model",
       [](ir::ModelPackageIr& p) { table_encoder(p).dummy_specs[1].categories.push_back("xl"); },
       "Invalid preprocessing section: preprocessing.categorical.encoder has an encoded width of 11, but "
       "model.num_features is 10."},
      {"encoder narrower than the model", [](ir::ModelPackageIr& p) { table_encoder(p).numeric_features.clear(); },
       "Invalid preprocessing section: preprocessing.categorical.encoder has an encoded width of 9, but "
       "model.num_features is 10."},
      {"target values of another width",
       [](ir::ModelPackageIr& p) { table_encoder(p).target_specs.push_back({1, {0.5}, {{"a", {0.5}}, {"b", {}}}}); },
       "Invalid preprocessing section: preprocessing.categorical.encoder.target_specs[0].mapping[1].encoded has "
       "length 0, but target_specs[0].priors has length 1."},
      // The encoder's own faults come before its width, and its width before the strategy.
      {"category before width",
       [](ir::ModelPackageIr& p) {
         // Both edits are made, but only the duplicated "l" is reported.
         auto& categories = table_encoder(p).dummy_specs[1].categories;
         categories.push_back(categories.back());
         table_encoder(p).numeric_features.clear();
       },
       "Invalid preprocessing section: preprocessing.categorical.encoder.dummy_specs[1].categories lists category "
       "'l' twice."},
      {"width before strategy",
       [](ir::ModelPackageIr& p) {
         // The width fault (9 against 10) is reported before the unknown strategy.
         table_encoder(p).numeric_features.clear();
         p.preprocessing.categorical->strategy = "one_hot";
       },
       "Invalid preprocessing section: preprocessing.categorical.encoder has an encoded width of 9, but "
       "model.num_features is 10."},
      {"numeric model before width",
       [](ir::ModelPackageIr& p) {
         table_encoder(p).numeric_features.clear();
         p.model.algorithm = "svm";
       },
       "Unsupported algorithm: svm."},
  };
  // Every case starts from a fresh copy of the valid package, so edits never pile up.
  for (const Case& c : cases) {
    ir::ModelPackageIr package = good;
    c.edit(package);
    auto read = categorical_model_from_ir(package);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message(), c.expected) << c.name;
  }
  // The strategy is not compared with the encoder kind, and raw_features are not read.
  ir::ModelPackageIr relabelled = good;
  relabelled.preprocessing.categorical->strategy = "fisher";
  // Emptying raw_features changes nothing that is read, so the package still loads.
  relabelled.preprocessing.categorical->raw_features.clear();
  auto read = categorical_model_from_ir(relabelled);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->config.strategy, CategoricalStrategy::Fisher);
  EXPECT_EQ(read->encoder, model.encoder);

  // The plain numeric reader refuses any categorical package.
  auto numeric = package::model_from_ir(good);
  ASSERT_FALSE(numeric.has_value());
  EXPECT_EQ(numeric.error().message(), "Invalid inference options: categorical features are not supported in IR v1.");
  // The inner numeric model's own JSON has no categorical metadata, so the categorical reader
  // rejects it with the same message as the first case above.
  auto plain = CategoricalModel::deserialize(*model.model.serialize());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "Invalid inference options: categorical transform metadata is missing.");
  // Truncated JSON is reported as the InvalidJson error kind, checked by variant rather than by
  // message.
  auto not_json = CategoricalModel::deserialize("{");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(std::holds_alternative<ir::IrError::InvalidJson>(not_json.error().value));
}

// A target or Fisher mapping that lists a category again reads with the value listed last; the
// encoder is otherwise the one written.
TEST(CategoricalModelPackage, MappingListingACategoryTwiceKeepsItsLastValue) {
  const CategoricalModel target = trained(core::TrainAlgorithm::Dt, CategoricalStrategy::Target);
  ir::ModelPackageIr target_package = target.to_ir();
  // In IR a target mapping is a list of entries, while the core encoder keys its mapping by
  // category, as .at() shows.
  auto& target_mapping = table_encoder(target_package).target_specs[0].mapping;
  const std::string relisted_text = target_mapping.front().category;
  // Lists the first category again with a new value, -7.5. The expected encoder is the original
  // with only that key overwritten.
  target_mapping.push_back({relisted_text, {-7.5}});
  auto target_read = categorical_model_from_ir(target_package);
  ASSERT_TRUE(target_read.has_value()) << target_read.error().message();
  CoreEncoder target_expected = target.encoder;
  std::get<CoreEncoder::Table>(target_expected.value).target_specs[0].mapping.at(relisted_text) = {-7.5};
  EXPECT_EQ(target_read->encoder, target_expected);

  const CategoricalModel fisher = trained(core::TrainAlgorithm::Dt, CategoricalStrategy::Fisher);
  ir::ModelPackageIr fisher_package = fisher.to_ir();
  // A Fisher package holds the Fisher alternative, not Table, so table_encoder cannot reach it.
  auto& fisher_mapping =
      std::get<ir::CategoricalEncoder::Fisher>(fisher_package.preprocessing.categorical->encoder.value)
          .fisher_specs[0]
          .mapping;
  const std::string reranked_text = fisher_mapping.front().category;
  // As with the target mapping, the repeated entry's 99.0 must replace the category's first value.
  fisher_mapping.push_back({reranked_text, 99.0});
  auto fisher_read = categorical_model_from_ir(fisher_package);
  ASSERT_TRUE(fisher_read.has_value()) << fisher_read.error().message();
  CoreEncoder fisher_expected = fisher.encoder;
  std::get<FisherEncoder>(fisher_expected.value).fisher_specs[0].mapping.at(reranked_text) = 99.0;
  EXPECT_EQ(fisher_read->encoder, fisher_expected);
}

}  // namespace
}  // namespace veltrane::categorical
