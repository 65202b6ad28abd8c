/*
 * Predicts from raw categorical rows by running them through the fitted encoder and then the
 * numeric model's predict. A failure from either step comes back as a CategoricalError.
 * Serialization builds the categorical package from the model, schema, encoder and config and
 * writes it as JSON. Deserialization reads a package and rebuilds the model from it.
 */
#include "core/categorical/model.h"

#include <utility>

#include "core/categorical/package.h"
#include "core/ir/package_reader.h"
#include "core/model/prediction.h"

namespace veltrane::categorical {

std::expected<std::vector<double>, CategoricalError> CategoricalModel::predict_rows(
    const data::CategoricalRows& rows) const {
  // An encoding failure, including the width check, is returned before the numeric model sees any
  // row.
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted =
      core::predict(model, core::PredictionKind::Values, core::PredictionInput{core::PredictionInput::Rows{std::move(*encoded)}});
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  // Only values were requested, so only the result's values are returned.
  return std::move(predicted->values);
}

std::expected<std::vector<std::vector<double>>, CategoricalError> CategoricalModel::predict_proba_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = core::predict(model, core::PredictionKind::Probabilities,
                                 core::PredictionInput{core::PredictionInput::Rows{std::move(*encoded)}});
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return predicted->to_rows();
}

ir::ModelPackageIr CategoricalModel::to_ir() const { return categorical_package(model, input_schema, encoder, config); }

std::expected<std::string, ir::JsonWriteError> CategoricalModel::to_ir_json() const {
  return ir::write_ir_json(to_ir());
}

std::expected<std::string, ir::JsonWriteError> CategoricalModel::to_ir_json_pretty() const {
  return ir::write_ir_json_pretty(to_ir());
}

std::expected<CategoricalModel, ir::IrError> CategoricalModel::deserialize(std::string_view text) {
  auto package = ir::read_model_package_json(text);
  // Any reader failure becomes InvalidJson carrying the reader's text; categorical_model_from_ir
  // then decides whether the package is a categorical one.
  if (!package) return std::unexpected(ir::IrError{ir::IrError::InvalidJson{package.error().text()}});
  return categorical_model_from_ir(std::move(*package));
}

}  // namespace veltrane::categorical
