#pragma once

#include "object.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/categorical/encoder.h"
#include "core/config.h"
#include "data/binning.h"

namespace veltrane::python {

// The parsers of train's options. Each takes the converted argument (a null object: not given or
// None) and returns the configuration value, or raises ValueError for a wrong value and
// TypeError for a wrong kind of object, with the texts callers rely on.

// How categorical columns are encoded; absent means numeric training.
using categorical::CategoricalStrategy;

PyResult<core::Task> parse_task(std::string_view text);
PyResult<core::TrainAlgorithm> parse_algorithm(std::string_view text);
PyResult<core::TreeType> parse_tree_type(std::string_view text);
PyResult<core::SplitStrategy> parse_split_strategy(std::string_view text);
PyResult<core::TreeBuilder> parse_builder(std::string_view text);
PyResult<core::Criterion> parse_criterion(std::string_view text);
PyResult<std::optional<CategoricalStrategy>> parse_categorical_strategy(const std::optional<std::string>& text);

// None or "auto": automatic; an integer 1..128: that many bins.
PyResult<data::NumericBins> parse_bins(PyObject* value);

PyResult<std::size_t> parse_positive_usize(std::uint64_t value, std::string_view name);
PyResult<std::optional<std::size_t>> parse_optional_positive_usize(std::optional<std::uint64_t> value,
                                                                   std::string_view name);
PyResult<double> parse_nonnegative_f64(double value);
PyResult<std::optional<double>> parse_optional_positive_f64(std::optional<double> value);
PyResult<std::optional<double>> parse_optional_fraction(std::optional<double> value, std::string_view name);

PyResult<core::MaxFeatures> parse_max_features(PyObject* value);
PyResult<core::CanaryFilter> parse_canary_filter(PyObject* value);
// Absent in the result disables the retry.
PyResult<std::optional<core::CanaryFilter>> parse_boosting_first_stage_retry_filter(PyObject* value);
PyResult<core::MissingValueStrategyConfig> parse_missing_value_strategy(PyObject* value);
PyResult<core::MissingValueStrategy> parse_missing_value_strategy_value(std::string_view text);
// "f{N}" is feature N, "col_{N}" is the 1-based column N (col_0 is feature 0 as well).
std::optional<std::size_t> parse_feature_key(std::string_view key);

// Absent: the core detects the categorical columns. An empty list (from "all" or an empty
// sequence) means every column.
PyResult<std::optional<std::vector<std::size_t>>> parse_categorical_features(PyObject* value);

}  // namespace veltrane::python
