#pragma once

#include "object.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "argument_parsing.h"
#include "core/categorical/encoder.h"
#include "core/tree/config.h"
#include "core/tree/option_table.h"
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

// An option's argument, named by its table entry: not given takes the entry's default; None is
// refused like any other object of the wrong kind.
PyResult<std::size_t> option_argument(const core::TrainOption<std::size_t>& option, PyObject* value);
PyResult<double> option_argument(const core::TrainOption<double>& option, PyObject* value);
PyResult<bool> option_argument(const core::TrainOption<bool>& option, PyObject* value);
// An enumerated option's text; parse it with its parser once every argument is converted.
template <class E>
PyResult<std::string> option_text_argument(const core::TrainOption<E>& option, PyObject* value) {
  return text_argument(option.name, value, core::lowercase_name(option.default_value));
}
// An option that training defaults when it is absent: not given or None is absent.
PyResult<std::optional<std::size_t>> optional_option_argument(const core::TrainOption<std::size_t>& option,
                                                              PyObject* value);
PyResult<std::optional<double>> optional_option_argument(const core::TrainOption<double>& option, PyObject* value);

// ValueError "{name} must be {what the rule asks}.", one wording per rule: "lookahead_top_k must be
// at least 1.", "learning_rate must be a finite value greater than 0.".
std::unexpected<PyErrorSet> raise_refused_option(std::string_view name, core::OptionRule rule);

// The value when the option's rule accepts it (an absent value always passes); otherwise the refusal.
template <class T>
PyResult<T> checked_option(const core::TrainOption<T>& option, T value) {
  if (!option.accepts(value)) return raise_refused_option(option.name, option.rule);
  return value;
}

template <class T>
PyResult<std::optional<T>> checked_option(const core::TrainOption<T>& option, std::optional<T> value) {
  if (value && !option.accepts(*value)) return raise_refused_option(option.name, option.rule);
  return value;
}

PyResult<core::MaxFeatures> parse_max_features(PyObject* value);
PyResult<core::CanaryFilter> parse_canary_filter(PyObject* value);
// Absent in the result disables the retry.
PyResult<std::optional<core::CanaryFilter>> parse_boosting_first_stage_retry_filter(PyObject* value);
// The dict key each per-feature entry of `missing_value_strategy` came from, as it was written
// (for a feature given twice, the later key, whose strategy is kept).
using MissingValueStrategyKeys = std::map<std::size_t, std::string>;
// `keys`, when given, receives the key of each per-feature entry.
PyResult<core::MissingValueStrategyConfig> parse_missing_value_strategy(PyObject* value,
                                                                      MissingValueStrategyKeys* keys = nullptr);
// The refusal of a per-feature entry beyond the training table, naming the key it came from.
std::string missing_value_strategy_key_refusal(const core::MissingValueStrategyFeatureOutOfRange& refused,
                                               const MissingValueStrategyKeys& keys);
PyResult<core::MissingValueStrategy> parse_missing_value_strategy_value(std::string_view text);
// "f{N}" is feature N, "col_{N}" is the 1-based column N (col_0 is feature 0 as well).
std::optional<std::size_t> parse_feature_key(std::string_view key);

// Absent: the core detects the categorical columns. An empty list (from "all" or an empty
// sequence) means every column.
PyResult<std::optional<std::vector<std::size_t>>> parse_categorical_features(PyObject* value);

}  // namespace veltrane::python
