/*
 * Fits and applies a categorical table encoder, and measures how strongly a categorical column's
 * texts track the targets. fit validates its input, splits the columns into numeric and
 * categorical ones, then builds either dummy specs from the distinct texts or target specs from
 * per-text target sums. transform_rows turns the specs into per-text hash lookups, then writes
 * each row's numeric block, dummy blocks and target blocks in that order. The signal measures
 * group targets by text with target_sums and score the groups with signal_strength. The shuffled
 * variant permutes row numbers with the canary seed instead of copying the rows.
 */
#include "data/categorical.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "data/canary.h"
#include "support/check.h"
#include "support/number_text.h"

namespace veltrane::data {

namespace {

// Pass-through cells that hold no number become this NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads the cell of `column`; callers have checked the row widths.
const CategoricalValue& cell_at(const CategoricalRow& row, std::size_t column) {
  VELTRANE_CHECK(column < row.size(), "categorical row narrower than a column it is read at");
  return row[column];
}

double sum_in_order(std::span<const double> values) {
  // Starting from -0.0 keeps an empty or all -0.0 sum at -0.0, since -0.0 + -0.0 is -0.0. Adding
  // in order makes the result repeatable.
  double sum = -0.0;
  for (double v : values) sum += v;
  return sum;
}

// The largest raw column the encoder reads, if it reads any.
std::optional<std::size_t> widest_column(const TableCategoricalEncoder& encoder) {
  std::optional<std::size_t> widest;
  // value_or(0) seeds the first comparison. For example, numeric columns {0, 2} plus a dummy spec
  // on column 5 give 5, and an encoder that reads nothing gives no value.
  auto note = [&widest](std::size_t column) { widest = std::max(widest.value_or(0), column); };
  for (std::size_t column : encoder.numeric_features) note(column);
  for (const DummyFeatureSpec& spec : encoder.dummy_specs) note(spec.feature_index);
  for (const TargetFeatureSpec& spec : encoder.target_specs) note(spec.feature_index);
  return widest;
}

}  // namespace

namespace {

// The groups of the first `n` rows, the cell of row r read through `cell_of(r)`.
template <class CellOf>
std::vector<CategoryTargetSum> target_sums(std::size_t n, std::span<const double> targets, CellOf cell_of) {
  // Keys view the cells' own strings, so the rows must outlive the returned groups. Groups are
  // first collected in first-appearance order and sorted into category order at the end.
  std::unordered_map<std::string_view, std::size_t> slot_of;
  std::vector<CategoryTargetSum> groups;
  for (std::size_t r = 0; r < n; ++r) {
    const std::optional<std::string_view> key = category_key(cell_of(r));
    // Number and missing cells belong to no group, but they still count in the target mean and
    // divisor that signal_strength uses.
    if (!key) continue;
    auto [it, inserted] = slot_of.try_emplace(*key, groups.size());
    if (inserted) groups.push_back(CategoryTargetSum{*key, -0.0, 0});
    CategoryTargetSum& group = groups[it->second];
    group.sum += targets[r];
    ++group.count;
  }
  std::sort(groups.begin(), groups.end(),
            [](const CategoryTargetSum& a, const CategoryTargetSum& b) { return a.category < b.category; });
  return groups;
}

double signal_strength(const std::vector<CategoryTargetSum>& groups, std::span<const double> targets,
                       double smoothing) {
  // Also covers empty targets, since n is then 0 and no group can form; this avoids dividing by
  // zero.
  if (groups.empty()) return 0.0;
  const double n_targets = static_cast<double>(targets.size());
  const double mean = sum_in_order(targets) / n_targets;
  double spread = -0.0;
  for (const CategoryTargetSum& group : groups) {
    const double count = static_cast<double>(group.count);
    // With smoothing 1, mean 0.5 and a group of sum 3 and count 3, the smoothed mean is 3.5 / 4 =
    // 0.875. The distance is 0.375, so the group adds 0.140625 * 3 = 0.421875; over 4 targets the
    // result is 0.10546875.
    const double distance = (smoothing * mean + group.sum) / (smoothing + count) - mean;
    spread += distance * distance * count;
  }
  return spread / n_targets;
}

}  // namespace

std::vector<CategoryTargetSum> category_target_sums(const CategoricalRows& rows, std::span<const double> targets,
                                                    std::size_t column) {
  // Rows or targets beyond the shorter of the two are ignored.
  return target_sums(std::min(rows.size(), targets.size()), targets,
                     [&](std::size_t r) -> const CategoricalValue& { return cell_at(rows[r], column); });
}

std::string TableCategoricalError::message() const {
  struct Render {
    std::string operator()(const EmptyInput&) const { return "Categorical inputs cannot be empty."; }
    std::string operator()(const RaggedRow& e) const {
      return "Ragged row at index " + std::to_string(e.row) + ": expected " + std::to_string(e.expected) +
             " columns, found " + std::to_string(e.found) + ".";
    }
    std::string operator()(const LengthMismatch& e) const {
      return "Categorical training rows/targets length mismatch: " + std::to_string(e.rows) + " rows vs " +
             std::to_string(e.targets) + " targets.";
    }
    std::string operator()(const InvalidFeatureIndex& e) const {
      return "Invalid categorical feature index " + std::to_string(e.index) + " for feature count " +
             std::to_string(e.feature_count) + ".";
    }
    std::string operator()(const ColumnMismatch&) const {
      return "Prediction columns do not match the categorical training columns.";
    }
    std::string operator()(const InvalidTargetSmoothing& e) const {
      return "target_smoothing must be finite and non-negative. Found " + support::message_number(e.value) + ".";
    }
  };
  // Visiting picks the overload that matches the active error alternative.
  return std::visit(Render{}, value);
}

std::optional<std::string_view> category_key(const CategoricalValue& cell) {
  // The view points into the cell's own string and is valid only while the cell lives.
  if (const auto* text = std::get_if<CategoricalValue::Text>(&cell.value)) return std::string_view(text->value);
  return std::nullopt;
}

std::expected<void, TableCategoricalError> validate_rows(const CategoricalRows& rows) {
  // Refused before front() is read.
  if (rows.empty()) return std::unexpected(TableCategoricalError{TableCategoricalError::EmptyInput{}});
  const std::size_t width = rows.front().size();
  // Each row is compared against row 0, and the first mismatch is reported. Widths 3, 3, 2 give
  // RaggedRow{2, 3, 2}.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != width) {
      return std::unexpected(TableCategoricalError{TableCategoricalError::RaggedRow{r, width, rows[r].size()}});
    }
  }
  return {};
}

std::expected<std::vector<std::size_t>, TableCategoricalError> resolve_categorical_features(
    const CategoricalRows& rows, const std::optional<std::vector<std::size_t>>& categorical_features) {
  // Without rows the width is 0, so any listed index is refused.
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  std::vector<std::size_t> features;
  if (categorical_features) {
    for (std::size_t index : *categorical_features) {
      // Every listed index is checked before anything is sorted; the first bad one is reported in
      // the order given.
      if (index >= width) {
        return std::unexpected(TableCategoricalError{TableCategoricalError::InvalidFeatureIndex{index, width}});
      }
    }
    features = *categorical_features;
    std::sort(features.begin(), features.end());
    // A list of {3, 1, 3} becomes {1, 3}.
    features.erase(std::unique(features.begin(), features.end()), features.end());
    return features;
  }
  std::vector<bool> holds_text(width, false);
  for (const CategoricalRow& row : rows) {
    // The min bound keeps an unvalidated ragged row from being read past its end.
    for (std::size_t c = 0; c < std::min(width, row.size()); ++c) {
      if (!holds_text[c] && category_key(row[c])) holds_text[c] = true;
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    if (holds_text[c]) features.push_back(c);
  }
  return features;
}

std::vector<std::string> distinct_categories(const CategoricalRows& rows, std::size_t column) {
  // Keys view the rows' strings while the returned categories are owned copies. The mapped bool is
  // never read.
  std::unordered_map<std::string_view, bool> seen;
  std::vector<std::string> categories;
  for (const CategoricalRow& row : rows) {
    const std::optional<std::string_view> key = category_key(cell_at(row, column));
    // try_emplace reports an insert only the first time a text is seen, which keeps
    // first-appearance order.
    if (key && seen.try_emplace(*key, true).second) categories.emplace_back(*key);
  }
  return categories;
}

double category_signal_strength(const CategoricalRows& rows, std::span<const double> targets, std::size_t column,
                                double smoothing) {
  if (rows.empty() || targets.empty()) return 0.0;
  return signal_strength(category_target_sums(rows, targets, column), targets, smoothing);
}

double shuffled_category_signal_strength(const CategoricalRows& rows, std::span<const double> targets,
                                         std::size_t column, std::size_t round, double smoothing) {
  if (rows.empty() || targets.empty()) return 0.0;
  // The shuffle's swaps depend only on the row count and the seed, so shuffling row numbers
  // moves them exactly as it would move the cells.
  std::vector<std::size_t> source(rows.size());
  // After the shuffle, source[r] is the row whose cell lands at row r. Its length equals the row
  // count, so the seed matches the one shuffled_feature_rows uses.
  for (std::size_t r = 0; r < source.size(); ++r) source[r] = r;
  shuffle_canary_values(std::span<std::size_t>(source), round, column);
  // The targets stay in place while each cell is read from its permuted row, which pairs targets
  // with cells exactly as the shuffled copy would.
  const auto groups = target_sums(std::min(rows.size(), targets.size()), targets,
                                  [&](std::size_t r) -> const CategoricalValue& {
                                    return cell_at(rows[source[r]], column);
                                  });
  return signal_strength(groups, targets, smoothing);
}

CategoricalRows shuffled_feature_rows(const CategoricalRows& rows, std::size_t column, std::size_t round) {
  CategoricalRows shuffled = rows;
  std::vector<CategoricalValue> cells;
  cells.reserve(shuffled.size());
  for (CategoricalRow& row : shuffled) {
    // Every row is checked before its cell is moved out.
    VELTRANE_CHECK(column < row.size(), "categorical row narrower than the shuffled column");
    cells.push_back(std::move(row[column]));
  }
  shuffle_canary_values(std::span<CategoricalValue>(cells), round, column);
  // Each moved-from cell is filled again with the cell the shuffle placed at its row.
  for (std::size_t r = 0; r < shuffled.size(); ++r) shuffled[r][column] = std::move(cells[r]);
  return shuffled;
}

std::expected<TableCategoricalEncoder, TableCategoricalError> TableCategoricalEncoder::fit(
    const CategoricalRows& rows, std::span<const double> targets, std::vector<std::string> column_names,
    const TableCategoricalConfig& config) {
  // Row validity is checked first, so front() below always has a row to read.
  if (auto valid = validate_rows(rows); !valid) return std::unexpected(valid.error());
  if (rows.size() != targets.size()) {
    return std::unexpected(TableCategoricalError{TableCategoricalError::LengthMismatch{rows.size(), targets.size()}});
  }
  const double smoothing = config.target_smoothing;
  // NaN and infinities fail isfinite, and -0.0 passes because -0.0 < 0.0 is false.
  if (!std::isfinite(smoothing) || smoothing < 0.0) {
    return std::unexpected(TableCategoricalError{TableCategoricalError::InvalidTargetSmoothing{smoothing}});
  }
  auto categorical = resolve_categorical_features(rows, config.categorical_features);
  if (!categorical) return std::unexpected(categorical.error());

  TableCategoricalEncoder encoder;
  encoder.column_names = std::move(column_names);
  const std::size_t width = rows.front().size();
  for (std::size_t c = 0; c < width; ++c) {
    // binary_search relies on the resolved list being sorted.
    if (!std::binary_search(categorical->begin(), categorical->end(), c)) encoder.numeric_features.push_back(c);
  }
  // The dummy strategy returns here, so target_specs stays empty.
  if (config.strategy == TableCategoricalStrategy::Dummy) {
    for (std::size_t column : *categorical) {
      encoder.dummy_specs.push_back(DummyFeatureSpec{column, distinct_categories(rows, column)});
    }
    return encoder;
  }
  // The prior is the mean of every target; the row count is non-zero and equals the target count
  // after the checks above.
  const double prior = sum_in_order(targets) / static_cast<double>(rows.size());
  for (std::size_t column : *categorical) {
    const auto own = config.feature_target_smoothing.find(column);
    // A per-column value replaces the global smoothing without passing through the check at 460.
    const double s = own != config.feature_target_smoothing.end() ? own->second : smoothing;
    TargetFeatureSpec spec{column, {prior}, {}};
    for (const CategoryTargetSum& group : category_target_sums(rows, targets, column)) {
      // With prior 0.5, s 2 and a group of sum 3 and count 4, the encoded value is (3 + 1) / 6 ≈
      // 0.667. With s 0 it is the plain mean 0.75.
      const double encoded = (group.sum + s * prior) / (s + static_cast<double>(group.count));
      // The groups arrive in category order, which is also the map's order, so each hinted insert
      // lands at the end.
      spec.mapping.emplace_hint(spec.mapping.end(), std::string(group.category), std::vector<double>{encoded});
    }
    encoder.target_specs.push_back(std::move(spec));
  }
  return encoder;
}

std::size_t TableCategoricalEncoder::encoded_feature_count() const {
  std::size_t count = numeric_features.size();
  // The extra column of each spec is its "none of them" column.
  for (const DummyFeatureSpec& spec : dummy_specs) count += spec.categories.size() + 1;
  for (const TargetFeatureSpec& spec : target_specs) count += spec.priors.size();
  return count;
}

std::expected<std::vector<std::vector<double>>, TableCategoricalError> TableCategoricalEncoder::transform_rows(
    const CategoricalRows& rows, const std::vector<std::string>* names) const {
  if (auto valid = validate_rows(rows); !valid) return std::unexpected(valid.error());
  const TableCategoricalError mismatch{TableCategoricalError::ColumnMismatch{}};
  // Names are compared only when the caller supplies them.
  if (names != nullptr && *names != column_names) return std::unexpected(mismatch);
  // The rows' width is not compared with the training width (extra columns are ignored), but no
  // cell outside a row may be read.
  if (const std::optional<std::size_t> widest = widest_column(*this); widest && *widest >= rows.front().size()) {
    return std::unexpected(mismatch);
  }

  // The dummy positions of each text and the target values of each text, looked up by hash per
  // cell. The package reader refuses a dummy spec listing a text twice, but an encoder built
  // otherwise may, and every position of it is set; a target mapping holds one value per text
  // (the package reader keeps the last one listed).
  std::vector<std::unordered_map<std::string_view, std::vector<std::size_t>>> dummy_positions(dummy_specs.size());
  for (std::size_t s = 0; s < dummy_specs.size(); ++s) {
    const std::vector<std::string>& categories = dummy_specs[s].categories;
    for (std::size_t k = 0; k < categories.size(); ++k) dummy_positions[s][categories[k]].push_back(k);
  }
  std::vector<std::unordered_map<std::string_view, const std::vector<double>*>> target_values(target_specs.size());
  for (std::size_t s = 0; s < target_specs.size(); ++s) {
    // The map holds pointers into the encoder's own mapping, so they stay valid for this call.
    for (const auto& [category, encoded] : target_specs[s].mapping) target_values[s].emplace(category, &encoded);
  }

  const std::size_t width = encoded_feature_count();
  std::vector<std::vector<double>> encoded(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const CategoricalRow& row = rows[r];
    std::vector<double>& out = encoded[r];
    out.reserve(width);
    for (std::size_t column : numeric_features) {
      // Text and missing cells both pass through as NaN.
      const auto* number = std::get_if<CategoricalValue::Number>(&row[column].value);
      out.push_back(number != nullptr ? number->value : kNaN);
    }
    for (std::size_t s = 0; s < dummy_specs.size(); ++s) {
      const std::size_t first = out.size();
      const std::size_t count = dummy_specs[s].categories.size();
      // resize zero-fills the whole new block, including its "none of them" column.
      out.resize(first + count + 1, 0.0);
      bool matched = false;
      if (const std::optional<std::string_view> key = category_key(row[dummy_specs[s].feature_index])) {
        if (auto found = dummy_positions[s].find(*key); found != dummy_positions[s].end()) {
          for (std::size_t k : found->second) out[first + k] = 1.0;
          matched = true;
        }
      }
      // With categories {"a", "b"}, the cell "b" gives 0, 1, 0, while "c", a number or a missing
      // cell gives 0, 0, 1.
      out[first + count] = matched ? 0.0 : 1.0;
    }
    for (std::size_t s = 0; s < target_specs.size(); ++s) {
      // A non-text cell, or a text absent from the mapping, falls back to the priors.
      const std::vector<double>* values = &target_specs[s].priors;
      if (const std::optional<std::string_view> key = category_key(row[target_specs[s].feature_index])) {
        if (auto found = target_values[s].find(*key); found != target_values[s].end()) values = found->second;
      }
      out.insert(out.end(), values->begin(), values->end());
    }
  }
  return encoded;
}

}  // namespace veltrane::data
