#include "core/categorical/model.h"

#include <utility>

#include "core/categorical/package.h"
#include "core/ir/model_to_ir.h"

namespace veltrane::categorical {

std::expected<std::vector<double>, CategoricalError> CategoricalModel::predict_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = model.predict_rows(std::move(*encoded));
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return std::move(*predicted);
}

std::expected<std::vector<std::vector<double>>, CategoricalError> CategoricalModel::predict_proba_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = model.predict_proba_rows(std::move(*encoded));
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return std::move(*predicted);
}

ir::ModelPackageIr CategoricalModel::to_ir() const {
  ir::ModelPackageIr package = ir::model_to_ir(model);
  package.model.supports_categorical = true;
  package.input_schema = input_schema;
  package.preprocessing.categorical = categorical_transform_section(encoder, config, input_schema);
  package.preprocessing.notes =
      "Numeric features use serialized training-time rank bins. Categorical transforms are serialized alongside "
      "the model and applied before numeric/binary inference.";
  return package;
}

std::expected<std::string, ir::JsonWriteError> CategoricalModel::to_ir_json() const {
  return ir::write_ir_json(to_ir());
}

std::expected<std::string, ir::JsonWriteError> CategoricalModel::to_ir_json_pretty() const {
  return ir::write_ir_json_pretty(to_ir());
}

}  // namespace veltrane::categorical
