#pragma once

// Categorical rows and the table encoder that turns them into numeric rows: dummy (one-hot)
// columns or smoothed target means per category. Also the two measurements of one categorical
// column that the core's canary-informed smoothing compares: its signal strength, and the rows
// with that column shuffled by the canary seed rule.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::data {

// One raw cell. Only texts are categories; numbers and missing values never are.
struct CategoricalValue {
  struct Number {
    double value = 0.0;
    bool operator==(const Number&) const = default;
  };
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Missing {
    bool operator==(const Missing&) const = default;
  };

  std::variant<Number, Text, Missing> value;

  static CategoricalValue number(double number) { return {Number{number}}; }
  static CategoricalValue text(std::string text) { return {Text{std::move(text)}}; }
  static CategoricalValue missing() { return {Missing{}}; }
  bool operator==(const CategoricalValue&) const = default;
};

using CategoricalRow = std::vector<CategoricalValue>;
using CategoricalRows = std::vector<CategoricalRow>;

struct TableCategoricalError {
  struct EmptyInput {
    bool operator==(const EmptyInput&) const = default;
  };
  struct RaggedRow {
    std::size_t row = 0;
    std::size_t expected = 0;
    std::size_t found = 0;
    bool operator==(const RaggedRow&) const = default;
  };
  struct LengthMismatch {
    std::size_t rows = 0;
    std::size_t targets = 0;
    bool operator==(const LengthMismatch&) const = default;
  };
  struct InvalidFeatureIndex {
    std::size_t index = 0;
    std::size_t feature_count = 0;
    bool operator==(const InvalidFeatureIndex&) const = default;
  };
  struct ColumnMismatch {
    bool operator==(const ColumnMismatch&) const = default;
  };
  struct InvalidTargetSmoothing {
    double value = 0.0;
    bool operator==(const InvalidTargetSmoothing&) const = default;
  };

  std::variant<EmptyInput, RaggedRow, LengthMismatch, InvalidFeatureIndex, ColumnMismatch, InvalidTargetSmoothing>
      value;

  std::string message() const;
  bool operator==(const TableCategoricalError&) const = default;
};

enum class TableCategoricalStrategy : std::uint8_t { Dummy = 0, Target = 1 };

// The settings of one fit.
struct TableCategoricalConfig {
  // Absent: every column holding a text somewhere. Present: exactly these (empty: none).
  std::optional<std::vector<std::size_t>> categorical_features;
  double target_smoothing = 0.0;  // finite and not negative (-0.0 passes)
  // Replaces `target_smoothing` for its column; taken as given.
  std::map<std::size_t, double> feature_target_smoothing;
  TableCategoricalStrategy strategy = TableCategoricalStrategy::Dummy;
  bool operator==(const TableCategoricalConfig&) const = default;
};

// std::string orders bytewise as unsigned bytes, a text before every longer text it starts, which
// is the category order everywhere in the encoders and the package.
template <class Value>
using CategoryMap = std::map<std::string, Value>;

struct DummyFeatureSpec {
  std::size_t feature_index = 0;
  std::vector<std::string> categories;  // in order of first appearance
  bool operator==(const DummyFeatureSpec&) const = default;
};

struct TargetFeatureSpec {
  std::size_t feature_index = 0;
  std::vector<double> priors;                // the mean of every training target
  CategoryMap<std::vector<double>> mapping;  // the smoothed target mean per category
  bool operator==(const TargetFeatureSpec&) const = default;
};

// A fitted encoder. Dummy encoding fills `dummy_specs`, target encoding `target_specs`.
struct TableCategoricalEncoder {
  std::vector<std::string> column_names;
  std::vector<std::size_t> numeric_features;    // ascending; passed through as numbers
  std::vector<DummyFeatureSpec> dummy_specs;    // ascending by column
  std::vector<TargetFeatureSpec> target_specs;  // ascending by column

  // Checks in order: rows present, rows of one width, one target per row, the smoothing, the
  // categorical columns. The names are kept as given.
  static std::expected<TableCategoricalEncoder, TableCategoricalError> fit(const CategoricalRows& rows,
                                                                           std::span<const double> targets,
                                                                           std::vector<std::string> column_names,
                                                                           const TableCategoricalConfig& config);

  // One numeric row per raw row: the pass-through numbers (NaN for a text or a missing cell), the
  // dummy columns of each spec plus its "none of them" column, then the target values of each
  // spec (its priors for anything not in its mapping). Given names must equal `column_names`.
  // Rows too narrow for a column this encoder reads are refused with ColumnMismatch.
  std::expected<std::vector<std::vector<double>>, TableCategoricalError> transform_rows(
      const CategoricalRows& rows, const std::vector<std::string>* column_names = nullptr) const;

  // The number of numeric columns a transformed row has.
  std::size_t encoded_feature_count() const;

  bool operator==(const TableCategoricalEncoder&) const = default;
};

// The cell's text for a text cell; nothing for a number or a missing value.
std::optional<std::string_view> category_key(const CategoricalValue& cell);

// Rows present, and every row as wide as the first (the first other row is reported).
std::expected<void, TableCategoricalError> validate_rows(const CategoricalRows& rows);

// The ascending, duplicate-free categorical columns: the listed ones (each below the first row's
// width), or without a list every column holding a text in some row.
std::expected<std::vector<std::size_t>, TableCategoricalError> resolve_categorical_features(
    const CategoricalRows& rows, const std::optional<std::vector<std::size_t>>& categorical_features);

// The distinct texts of one column in order of first appearance.
std::vector<std::string> distinct_categories(const CategoricalRows& rows, std::size_t column);

// The targets of the first min(rows, targets) rows that hold a text in `column`, grouped by that
// text, in category order. Each sum is added in row order from -0.0. The categories view the rows.
struct CategoryTargetSum {
  std::string_view category;
  double sum = -0.0;
  std::size_t count = 0;
};
std::vector<CategoryTargetSum> category_target_sums(const CategoricalRows& rows, std::span<const double> targets,
                                                    std::size_t column);

// The count-weighted mean squared distance of the categories' smoothed target means from the
// overall target mean, over the first min(rows, targets) rows; 0.0 without rows, targets or texts.
double category_signal_strength(const CategoricalRows& rows, std::span<const double> targets, std::size_t column,
                                double smoothing);

// category_signal_strength(shuffled_feature_rows(rows, column, round), targets, column, smoothing),
// without copying the rows.
double shuffled_category_signal_strength(const CategoricalRows& rows, std::span<const double> targets,
                                         std::size_t column, std::size_t round, double smoothing);

// A copy of the rows whose `column` is permuted by the canary shuffle of (round, row count,
// column); the other columns keep their cells.
CategoricalRows shuffled_feature_rows(const CategoricalRows& rows, std::size_t column, std::size_t round);

}  // namespace veltrane::data
