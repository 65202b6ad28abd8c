/*
 * Converts a categorical model to and from the package records. On the writing side,
 * encoder_section copies either encoder variant field by field. categorical_transform_section adds
 * the raw schema and settings, and categorical_package attaches that section to the numeric
 * model's own package. On the reading side, categorical_model_from_ir detaches the section and
 * rebuilds the numeric model against a schema of encoded columns. It then rebuilds the encoder
 * with encoder_from_ir and checks the encoder's width against the model. Error texts name each
 * field by its full package path, built by the small helpers below.
 */
#include "core/categorical/package.h"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ir/package_reader.h"
#include "core/package/model_from_ir.h"
#include "core/package/model_to_ir.h"
#include "support/overloaded.h"

namespace veltrane::categorical {

namespace {

// Widens each index to the fixed 64-bit type the package records hold, keeping order and count.
std::vector<std::uint64_t> as_u64(const std::vector<std::size_t>& values) {
  return std::vector<std::uint64_t>(values.begin(), values.end());
}

// The visit keeps the variant kind: a Table encoder always becomes a Table section and a Fisher
// encoder a Fisher section. The encoder's map-held mappings are flattened into entry lists in the
// maps' iteration order.
ir::CategoricalEncoder encoder_section(const CoreEncoder& encoder) {
  return std::visit(
      support::Overloaded{
          [](const CoreEncoder::Table& table) {
            // The last two braces start the dummy and target lists empty; the loops below fill
            // them in spec order.
            ir::CategoricalEncoder::Table out{table.column_names, as_u64(table.numeric_features), {}, {}};
            for (const auto& spec : table.dummy_specs) {
              out.dummy_specs.push_back(ir::CategoricalDummyFeature{spec.feature_index, spec.categories});
            }
            for (const auto& spec : table.target_specs) {
              ir::CategoricalTargetFeature feature{spec.feature_index, spec.priors, {}};
              // Each map pair becomes one entry; encoder_from_ir folds the list back into a map.
              for (const auto& [category, encoded] : spec.mapping) {
                feature.mapping.push_back(ir::CategoricalMappingEntry{category, encoded});
              }
              out.target_specs.push_back(std::move(feature));
            }
            return ir::CategoricalEncoder{std::move(out)};
          },
          [](const CoreEncoder::Fisher& fisher) {
            // The trailing braces start the Fisher spec list empty; one feature per spec is
            // appended below.
            ir::CategoricalEncoder::Fisher out{fisher.column_names, as_u64(fisher.passthrough_features), {}};
            for (const auto& spec : fisher.fisher_specs) {
              ir::CategoricalFisherFeature feature{spec.feature_index, {}};
              for (const auto& [category, rank] : spec.mapping) {
                feature.mapping.push_back(ir::CategoricalRankEntry{category, rank});
              }
              out.fisher_specs.push_back(std::move(feature));
            }
            return ir::CategoricalEncoder{std::move(out)};
          },
      },
      encoder.value);
}

// A column index read from a package, as a row index the transforms may use.
std::expected<std::size_t, std::string> column_index(std::uint64_t index, std::size_t column_count) {
  // Equality is refused too. With 3 column names, indices 0 to 2 pass and 3 fails with
  // "categorical encoder column 3 is out of range for 3 columns".
  if (index >= column_count) {
    return std::unexpected("categorical encoder column " + std::to_string(index) + " is out of range for " +
                           std::to_string(column_count) + " columns");
  }
  // The value is now below a size_t count, so the cast keeps it exactly.
  return static_cast<std::size_t>(index);
}

// The path of an encoder field as the package names it, from its path within the encoder.
std::string encoder_path(std::string_view within) {
  // For example, encoder_path("dummy_specs[2].categories") gives
  // "preprocessing.categorical.encoder.dummy_specs[2].categories".
  std::string path = "preprocessing.categorical.encoder.";
  path += within;
  return path;
}

// position(4) is "[4]", so spec_path("target_specs", 4) is "target_specs[4]".
std::string position(std::size_t index) { return "[" + std::to_string(index) + "]"; }

std::string spec_path(std::string_view list, std::size_t index) { return std::string(list) + position(index); }

// A category given twice in a dummy spec's list: the text is shown as read.
std::string listed_twice(std::string_view within, std::string_view category) {
  // The detail opens with the full package path, e.g.
  // "preprocessing.categorical.encoder.dummy_specs[0].categories lists category 'x' twice".
  std::string detail = encoder_path(within);
  detail += " lists category '";
  detail += category;
  detail += "' twice";
  return detail;
}

// Every encoder, width and strategy refusal of categorical_model_from_ir is reported as
// InvalidPreprocessing with this detail.
std::unexpected<ir::IrError> preprocessing_error(std::string detail) {
  return std::unexpected(ir::IrError{ir::IrError::InvalidPreprocessing{std::move(detail)}});
}

// The schema of the encoded columns that the numeric model was trained on, named by position.
ir::InputSchema encoded_input_schema(const ir::ModelPackageIr& package) {
  // The count comes from the model section, but the feature list gets one entry per numeric
  // binning entry, in binning order.
  ir::InputSchema schema{.feature_count = package.model.num_features,
                         .features = {},
                         .ordering = "strict_index_order",
                         .input_tensor_layout = "row_major",
                         .accepts_feature_names = false};
  for (const ir::FeatureBinning& binning : package.preprocessing.numeric_binning.features) {
    // A binning entry that is not Binary is read as Numeric; only Binary entries become
    // "bool"/"boolean".
    const auto* binary = std::get_if<ir::FeatureBinning::Binary>(&binning.value);
    const std::uint64_t index = binary != nullptr
                                    ? binary->feature_index
                                    : std::get<ir::FeatureBinning::Numeric>(binning.value).feature_index;
    // Names are positional: feature index 7 becomes "f7", its place in the encoded rows, not any
    // raw column name.
    std::string name = "f";
    name += std::to_string(index);
    schema.features.push_back({.index = index,
                               .name = std::move(name),
                               .dtype = binary != nullptr ? "bool" : "float64",
                               .logical_type = binary != nullptr ? "boolean" : "numeric",
                               .nullable = false});
  }
  return schema;
}

}  // namespace

ir::CategoricalTransformSection categorical_transform_section(const CoreEncoder& encoder,
                                                              const CategoricalConfig& config,
                                                              const ir::InputSchema& raw_schema) {
  // The strategy is stored by its name; categorical_model_from_ir reads it back with
  // parse_strategy and refuses names it does not know.
  ir::CategoricalTransformSection section{
      .raw_feature_count = raw_schema.feature_count,
      .raw_features = raw_schema.features,
      .strategy = std::string(strategy_name(config.strategy)),
      .categorical_features = std::nullopt,
      .target_smoothing = config.target_smoothing,
      .encoder = encoder_section(encoder),
  };
  // The list is written only when the config has one, so an absent list stays distinct from an
  // empty one.
  if (config.categorical_features) section.categorical_features = as_u64(*config.categorical_features);
  return section;
}

std::expected<CoreEncoder, std::string> encoder_from_ir(const ir::CategoricalEncoder& encoder) {
  // Table is tested first; any other encoder is read as Fisher below.
  if (const auto* table = std::get_if<ir::CategoricalEncoder::Table>(&encoder.value)) {
    // Every index is checked against the number of column names, the raw width the transforms
    // index into.
    const std::size_t columns = table->column_names.size();
    CoreEncoder::Table out;
    out.column_names = table->column_names;
    for (std::uint64_t index : table->numeric_features) {
      auto column = column_index(index, columns);
      if (!column) return std::unexpected(column.error());
      out.numeric_features.push_back(*column);
    }
    for (std::size_t s = 0; s < table->dummy_specs.size(); ++s) {
      const ir::CategoricalDummyFeature& spec = table->dummy_specs[s];
      auto column = column_index(spec.feature_index, columns);
      if (!column) return std::unexpected(column.error());
      // Each category owns one dummy column; a second listing would set two columns for one text
      // and widen the rows past the columns the model was trained on.
      std::unordered_set<std::string_view> seen;
      for (const std::string& category : spec.categories) {
        if (!seen.insert(category).second) {
          return std::unexpected(listed_twice(spec_path("dummy_specs", s) + ".categories", category));
        }
      }
      out.dummy_specs.push_back(data::DummyFeatureSpec{*column, spec.categories});
    }
    for (std::size_t s = 0; s < table->target_specs.size(); ++s) {
      const ir::CategoricalTargetFeature& spec = table->target_specs[s];
      auto column = column_index(spec.feature_index, columns);
      if (!column) return std::unexpected(column.error());
      // A category's values stand in for the priors, so every row of a spec has the priors' width;
      // each entry is held to it, even one that a later listing of its category replaces. A
      // category listed twice keeps its last values, which leaves the rows' width as it is.
      const std::string spec_at = spec_path("target_specs", s);
      data::TargetFeatureSpec target{*column, spec.priors, {}};
      for (std::size_t e = 0; e < spec.mapping.size(); ++e) {
        const ir::CategoricalMappingEntry& entry = spec.mapping[e];
        // For example, priors of length 3 and an entry holding 2 values fail with a message naming
        // both paths and both lengths.
        if (entry.encoded.size() != spec.priors.size()) {
          return std::unexpected(encoder_path(spec_at + ".mapping" + position(e) + ".encoded") + " has length " +
                                 std::to_string(entry.encoded.size()) + ", but " + spec_at + ".priors has length " +
                                 std::to_string(spec.priors.size()));
        }
        target.mapping.insert_or_assign(entry.category, entry.encoded);
      }
      out.target_specs.push_back(std::move(target));
    }
    return CoreEncoder{std::move(out)};
  }
  const auto& fisher = std::get<ir::CategoricalEncoder::Fisher>(encoder.value);
  const std::size_t columns = fisher.column_names.size();
  CoreEncoder::Fisher out;
  out.column_names = fisher.column_names;
  for (std::uint64_t index : fisher.passthrough_features) {
    auto column = column_index(index, columns);
    if (!column) return std::unexpected(column.error());
    out.passthrough_features.push_back(*column);
  }
  for (const auto& spec : fisher.fisher_specs) {
    auto column = column_index(spec.feature_index, columns);
    if (!column) return std::unexpected(column.error());
    // A category listed twice keeps its last rank; each spec is one column however it is listed.
    FisherFeatureSpec ranks{*column, {}};
    for (const auto& entry : spec.mapping) ranks.mapping.insert_or_assign(entry.category, entry.rank);
    out.fisher_specs.push_back(std::move(ranks));
  }
  return CoreEncoder{std::move(out)};
}

ir::ModelPackageIr categorical_package(const core::Model& model, const ir::InputSchema& raw_schema,
                                       const CoreEncoder& encoder, const CategoricalConfig& config) {
  // Setting supports_categorical is what categorical_model_from_ir checks first.
  ir::ModelPackageIr package = package::model_to_ir(model);
  package.model.supports_categorical = true;
  package.input_schema = raw_schema;
  package.preprocessing.categorical = categorical_transform_section(encoder, config, raw_schema);
  package.preprocessing.notes =
      "Numeric features use serialized training-time rank bins. Categorical transforms are serialized alongside "
      "the model and applied before numeric/binary inference.";
  return package;
}

// Taking the package by value lets the section and raw schema be moved out rather than copied.
std::expected<CategoricalModel, ir::IrError> categorical_model_from_ir(ir::ModelPackageIr package) {
  // A missing flag is an InvalidInferenceOptions error, while a missing section below is
  // InvalidPreprocessing.
  if (!package.model.supports_categorical) {
    return std::unexpected(
        ir::IrError{ir::IrError::InvalidInferenceOptions{"categorical transform metadata is missing"}});
  }
  if (!package.preprocessing.categorical) return preprocessing_error("categorical preprocessing block is missing");
  // Both are moved out before the package is rewritten, since the section is cleared and the
  // schema replaced just after.
  ir::CategoricalTransformSection section = std::move(*package.preprocessing.categorical);
  ir::InputSchema raw_schema = std::move(package.input_schema);

  // The numeric model sees only the encoded columns.
  package.model.supports_categorical = false;
  package.preprocessing.categorical = std::nullopt;
  package.input_schema = encoded_input_schema(package);
  // The count is read before the package is moved into model_from_ir.
  const std::uint64_t model_features = package.model.num_features;
  auto model = package::model_from_ir(std::move(package));
  if (!model) return std::unexpected(std::move(model).error());

  // The encoder is read only after the numeric model succeeded, so a model failure is reported
  // even when the encoder is also bad.
  auto encoder = encoder_from_ir(section.encoder);
  if (!encoder) return preprocessing_error(std::move(encoder).error());
  // Checked here rather than left to each prediction, which would refuse every row as ragged.
  if (const std::size_t encoded = encoder->encoded_feature_count(); encoded != model_features) {
    return preprocessing_error("preprocessing.categorical.encoder has an encoded width of " + std::to_string(encoded) +
                               ", but model.num_features is " + std::to_string(model_features));
  }
  const std::optional<CategoricalStrategy> strategy = parse_strategy(section.strategy);
  if (!strategy) return preprocessing_error("unsupported categorical strategy '" + section.strategy + "'");

  CategoricalConfig config{.categorical_features = std::nullopt,
                           .target_smoothing = section.target_smoothing,
                           .strategy = *strategy};
  if (section.categorical_features) {
    // The section's 64-bit indices are copied back into the config's own container.
    config.categorical_features.emplace(section.categorical_features->begin(), section.categorical_features->end());
  }
  return CategoricalModel{.model = std::move(*model),
                          .input_schema = std::move(raw_schema),
                          .encoder = std::move(*encoder),
                          .config = std::move(config)};
}

}  // namespace veltrane::categorical
