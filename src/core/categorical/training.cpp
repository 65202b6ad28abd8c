/*
 * Trains a categorical model and describes its raw input. raw_input_schema scans every cell once
 * to tag each named column's type and nullability. train validates, names the columns, records
 * that schema from the raw rows, fits the encoder, encodes the same rows, builds a numeric table
 * and trains on it. The returned model keeps the raw schema, the fitted encoder and the given
 * categorical settings beside the numeric model.
 */
#include "core/categorical/training.h"

#include <utility>

#include "core/categorical/fitting.h"
#include "core/training/training.h"
#include "data/table.h"

namespace veltrane::categorical {

ir::InputSchema raw_input_schema(const data::CategoricalRows& rows, const std::vector<std::string>& column_names) {
  const std::size_t width = column_names.size();
  std::vector<bool> holds_text(width, false);
  std::vector<bool> holds_missing(width, false);
  for (const data::CategoricalRow& row : rows) {
    // Cells past the names are ignored, and a short row sets nothing for columns it lacks. With 3
    // names, a 2-cell row touches columns 0 and 1 only.
    for (std::size_t c = 0; c < std::min(width, row.size()); ++c) {
      // One text cell anywhere makes the whole column categorical. A column of numbers and missing
      // cells stays float64 but becomes nullable.
      if (std::holds_alternative<data::CategoricalValue::Text>(row[c].value)) holds_text[c] = true;
      if (std::holds_alternative<data::CategoricalValue::Missing>(row[c].value)) holds_missing[c] = true;
    }
  }
  // Positional fields: feature count, an empty feature list, strict index order, row-major layout,
  // and no feature names accepted.
  ir::InputSchema schema{width, {}, "strict_index_order", "row_major", false};
  for (std::size_t c = 0; c < width; ++c) {
    schema.features.push_back(ir::InputFeature{
        .index = c,
        .name = column_names[c],
        .dtype = holds_text[c] ? "string" : "float64",
        .logical_type = holds_text[c] ? "categorical" : "numeric",
        .nullable = holds_missing[c],
    });
  }
  return schema;
}

std::expected<CategoricalModel, CategoricalError> train(const data::CategoricalRows& rows,
                                                       std::span<const double> targets,
                                                       std::optional<std::vector<std::string>> column_names,
                                                       std::size_t canaries, data::NumericBins bins,
                                                       const training::TrainConfig& config,
                                                       const CategoricalConfig& categorical) {
  if (auto valid = data::validate_rows(rows); !valid) return std::unexpected(CategoricalError(valid.error()));
  std::vector<std::string> names;
  if (column_names) {
    names = std::move(*column_names);
  } else {
    // Default names follow the first row's width: a first row of 3 cells gives "f0", "f1" and
    // "f2".
    for (std::size_t c = 0; c < rows.front().size(); ++c) {
      std::string name = "f";
      name += std::to_string(c);
      names.push_back(std::move(name));
    }
  }
  // Built from the raw rows before encoding, so it describes the raw columns rather than the
  // encoded ones the model trains on.
  ir::InputSchema schema = raw_input_schema(rows, names);

  auto encoder = fit_encoder(rows, targets, names, categorical);
  if (!encoder) return std::unexpected(CategoricalError(std::move(encoder).error()));
  // The encoder transforms the same rows it was fitted on. Its error is already a CategoricalError
  // and is passed on as is.
  auto encoded = encoder->transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  // The targets are copied into an owned vector for the table.
  auto table = data::Table::with_options(std::move(*encoded), std::vector<double>(targets.begin(), targets.end()),
                                         canaries, bins);
  // A table failure is passed on only as its message text.
  if (!table) return std::unexpected(CategoricalError::from_text(table.error().message()));
  auto model = training::train(*table, config);
  if (!model) return std::unexpected(CategoricalError(std::move(model).error()));
  return CategoricalModel{std::move(*model), std::move(schema), std::move(*encoder), categorical};
}

}  // namespace veltrane::categorical
