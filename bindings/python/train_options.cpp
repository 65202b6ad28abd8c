/*
 * Turns Python training arguments into the core's option values, raising a Python exception with a
 * readable message when a value is refused. Each parser takes a PyObject or text and returns a
 * PyResult. Most object parsers treat a null pointer and None alike as "not given" and return a
 * default. When a value may come in several forms, such as a count, a fraction, a flag or a
 * string, the parser tries the forms in a fixed order through attempt, which clears the failed
 * conversion's exception so the next form can be tried. parse_missing_value_strategy can also
 * record the user's original feature keys, so missing_value_strategy_key_refusal can later name
 * the key that pointed past the table's features.
 */
#include "train_options.h"

#include <cmath>
#include <map>
#include <string>

#include "argument_parsing.h"
#include "data/error.h"
#include "errors.h"
#include "input_conversion.h"
#include "support/check.h"
#include "support/try.h"

namespace veltrane::python {

namespace {

// "Unsupported {option} '{text}'. Expected one of: {choices}" for the enumerated options.
template <class E>
PyResult<E> parse_choice(std::string_view text, std::string_view option, std::string_view choices) {
  // The enum parser gives an empty optional for unknown text; that case becomes a ValueError
  // listing every accepted spelling.
  if (std::optional<E> value = core::parse_option<E>(text)) return *value;
  return raise_value_error("Unsupported " + std::string(option) + " '" + std::string(text) +
                           "'. Expected one of: " + std::string(choices));
}

// Tries a conversion that may fail as an answer: the pending exception is dropped.
template <class T>
std::optional<T> attempt(PyResult<T> result) {
  // The exception from a failed conversion must be cleared here, or it would stay set while the
  // caller tries the next form or returns a success.
  if (result) return std::move(*result);
  PyErr_Clear();
  return std::nullopt;
}

// Shared by parse_canary_filter for a value that is neither an integer nor a float.
std::unexpected<PyErrorSet> filter_type_error() {
  return raise_type_error("filter must be a positive integer, a float in [0, 1), or None.");
}

// What a rule asks of a value, as the refusal words it.
std::string_view rule_requirement(core::OptionRule rule) {
  // Each rule that can refuse a value has its own wording; raise_refused_option puts it after
  // "must be".
  switch (rule) {
    case core::OptionRule::AtLeastOne:
      return "at least 1";
    case core::OptionRule::FiniteNonNegative:
      return "a finite value greater than or equal to 0";
    case core::OptionRule::FinitePositive:
      return "a finite value greater than 0";
    case core::OptionRule::FiniteUnitInterval:
      return "a finite value between 0 and 1";
    case core::OptionRule::Any:
      break;
  }
  // Reached only for OptionRule::Any, which has no requirement, so a refusal under that rule fails
  // the check.
  VELTRANE_CHECK(false, "an option without a rule refused a value");
}

// The least count an option takes, as its out-of-range refusal states it.
std::uint64_t least_accepted(const core::TrainOption<std::size_t>& option) { return option.accepts(0) ? 0 : 1; }

}  // namespace

PyResult<core::Task> parse_task(std::string_view text) {
  // "auto" is a value too: the bindings resolve it before they parse a task.
  return parse_choice<core::Task>(text, "task", core::option_values<core::Task>() + ", auto");
}

PyResult<core::TrainAlgorithm> parse_algorithm(std::string_view text) {
  return parse_choice<core::TrainAlgorithm>(text, core::options::kAlgorithm.name,
                                            core::option_values<core::TrainAlgorithm>());
}

PyResult<core::TreeType> parse_tree_type(std::string_view text) {
  return parse_choice<core::TreeType>(text, core::options::kTreeType.name, core::option_values<core::TreeType>());
}

PyResult<core::SplitStrategy> parse_split_strategy(std::string_view text) {
  return parse_choice<core::SplitStrategy>(text, core::options::kSplitStrategy.name,
                                           core::option_values<core::SplitStrategy>());
}

PyResult<core::TreeBuilder> parse_builder(std::string_view text) {
  return parse_choice<core::TreeBuilder>(text, core::options::kBuilder.name,
                                         core::option_values<core::TreeBuilder>());
}

PyResult<core::Criterion> parse_criterion(std::string_view text) {
  return parse_choice<core::Criterion>(text, core::options::kCriterion.name, core::option_values<core::Criterion>());
}

// A missing string gives an empty optional rather than a default strategy, so the caller can tell
// "not given" from an explicit choice; "dummy" and "one_hot" are two spellings of the same
// strategy.
PyResult<std::optional<CategoricalStrategy>> parse_categorical_strategy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "dummy" || *text == "one_hot") return std::optional{CategoricalStrategy::Dummy};
  if (*text == "target") return std::optional{CategoricalStrategy::Target};
  if (*text == "fisher") return std::optional{CategoricalStrategy::Fisher};
  return raise_value_error("Unsupported categorical_strategy '" + *text +
                           "'. Expected one of: dummy, target, fisher.");
}

// An integer is tried first, then a string, and any other type is a TypeError. An integer outside
// 1 to data::kMaxNumericBins becomes a core DenseTableError rather than a ValueError; 0, for
// example, is refused this way.
PyResult<data::NumericBins> parse_bins(PyObject* value) {
  if (value == nullptr || value == Py_None) return data::NumericBins::automatic();
  if (std::optional<std::uint64_t> count = attempt(to_unsigned(value))) {
    if (*count >= 1 && *count <= data::kMaxNumericBins) {
      // The upper bound checked just above lets the count narrow to 16 bits without loss.
      return data::NumericBins::fixed(static_cast<std::uint16_t>(*count));
    }
    return raise_core_error(data::DenseTableError{data::DenseTableError::InvalidBins{*count}});
  }
  if (PyUnicode_Check(value)) {
    PyResult<std::string> text = to_text(value);
    if (!text) return pending_error();
    if (*text == "auto") return data::NumericBins::automatic();
    return raise_value_error("Unsupported bins value '" + *text +
                             "'. Expected 'auto' or an integer between 1 and 128.");
  }
  return raise_type_error("Unsupported bins value. Expected 'auto' or an integer between 1 and 128.");
}

PyResult<std::size_t> option_argument(const core::TrainOption<std::size_t>& option, PyObject* value) {
  // The least accepted value is 1 unless the option itself accepts 0, so the range the refusal
  // states matches the option's own rule.
  VELTRANE_TRY(std::uint64_t converted,
               unsigned_argument(option.name, value, option.default_value, least_accepted(option)));
  return static_cast<std::size_t>(converted);
}

PyResult<double> option_argument(const core::TrainOption<double>& option, PyObject* value) {
  return float_argument(option.name, value, option.default_value);
}

PyResult<bool> option_argument(const core::TrainOption<bool>& option, PyObject* value) {
  return flag_argument(option.name, value, option.default_value);
}

PyResult<std::optional<std::size_t>> optional_option_argument(const core::TrainOption<std::size_t>& option,
                                                              PyObject* value) {
  // Same lower bound as the required form; no default is passed, so an absent value stays absent.
  VELTRANE_TRY(std::optional<std::uint64_t> converted,
               optional_unsigned_argument(option.name, value, least_accepted(option)));
  if (!converted) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{static_cast<std::size_t>(*converted)};
}

PyResult<std::optional<double>> optional_option_argument(const core::TrainOption<double>& option, PyObject* value) {
  return optional_float_argument(option.name, value);
}

std::unexpected<PyErrorSet> raise_refused_option(std::string_view name, core::OptionRule rule) {
  // For example, an option under FinitePositive is refused with "<name> must be a finite value
  // greater than 0."
  return raise_value_error(std::string(name) + " must be " + std::string(rule_requirement(rule)) + ".");
}

// Strings are matched before integers, so "auto", "all", "sqrt" and "third" become named modes,
// and a non-negative integer becomes a fixed count. Anything else is a ValueError, not a
// TypeError.
PyResult<core::MaxFeatures> parse_max_features(PyObject* value) {
  if (value == nullptr || value == Py_None) return core::MaxFeatures::automatic();
  if (PyUnicode_Check(value)) {
    PyResult<std::string> text = to_text(value);
    if (!text) return pending_error();
    if (*text == "auto") return core::MaxFeatures::automatic();
    if (*text == "all") return core::MaxFeatures::all();
    if (*text == "sqrt") return core::MaxFeatures::sqrt();
    if (*text == "third") return core::MaxFeatures::third();
    return raise_value_error("Unsupported max_features '" + *text +
                             "'. Expected one of: auto, all, sqrt, third, or a positive integer");
  }
  if (std::optional<std::uint64_t> count = attempt(to_unsigned(value))) {
    return core::MaxFeatures::count(static_cast<std::size_t>(*count));
  }
  return raise_value_error("Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer");
}

PyResult<core::CanaryFilter> parse_canary_filter(PyObject* value) {
  if (value == nullptr || value == Py_None) return core::CanaryFilter{};
  if (std::optional<std::uint64_t> count = attempt(to_unsigned(value))) {
    if (*count == 0) return raise_value_error("filter must be a positive integer when provided as an int.");
    return core::CanaryFilter::top_n(static_cast<std::size_t>(*count));
  }
  if (std::optional<double> fraction = attempt(to_float(value))) {
    if (std::isfinite(*fraction) && *fraction >= 0.0 && *fraction < 1.0) {
      return core::CanaryFilter::top_fraction(1.0 - *fraction);
    }
    return raise_value_error("filter must be a finite float in [0, 1) when provided as a float.");
  }
  return filter_type_error();
}

// There are three outcomes. None or a true flag gives the default filter, a false flag gives an
// empty optional, and any other value is parsed as a filter. The flag conversion runs first, so a
// value it accepts never reaches parse_canary_filter.
PyResult<std::optional<core::CanaryFilter>> parse_boosting_first_stage_retry_filter(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional{core::CanaryFilter{}};
  if (std::optional<bool> flag = attempt(to_flag(value))) {
    if (*flag) return std::optional{core::CanaryFilter{}};
    return std::optional<core::CanaryFilter>{};
  }
  PyResult<core::CanaryFilter> filter = parse_canary_filter(value);
  if (!filter) return pending_error();
  return std::optional{*filter};
}

PyResult<core::MissingValueStrategy> parse_missing_value_strategy_value(std::string_view text) {
  if (std::optional<core::MissingValueStrategy> strategy = core::parse_option<core::MissingValueStrategy>(text)) {
    return *strategy;
  }
  return raise_value_error("Unsupported missing_value_strategy '" + std::string(text) +
                           "'. Expected 'heuristic' or 'optimal'.");
}

// "f" names are zero-based and "col_" names are one-based, with an optional "+" before the digits.
// For example, "f3" gives 3 and "col_1" gives 0. "col_0" also gives 0, because only a positive
// number is lowered. Digits alone, other prefixes, non-digits and an empty number give no feature.
std::optional<std::size_t> parse_feature_key(std::string_view key) {
  bool one_based = false;
  if (key.starts_with("f")) {
    key.remove_prefix(1);
  } else if (key.starts_with("col_")) {
    key.remove_prefix(4);
    one_based = true;
  } else {
    return std::nullopt;
  }
  if (key.starts_with("+")) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This is checked before multiplying, so a key whose number exceeds 64 bits is refused instead
    // of wrapping.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (one_based && number > 0) --number;
  return static_cast<std::size_t>(number);
}

// None gives a global Heuristic strategy, a string gives a global strategy, and a dict gives a
// per-feature map. Any other type is a TypeError. If keys is given, it receives each feature's
// original key text for later error messages.
PyResult<core::MissingValueStrategyConfig> parse_missing_value_strategy(PyObject* value,
                                                                      MissingValueStrategyKeys* keys) {
  if (value == nullptr || value == Py_None) {
    return core::MissingValueStrategyConfig::global(core::MissingValueStrategy::Heuristic);
  }
  if (PyUnicode_Check(value)) {
    PyResult<std::string> text = to_text(value);
    if (!text) return pending_error();
    PyResult<core::MissingValueStrategy> strategy = parse_missing_value_strategy_value(*text);
    if (!strategy) return pending_error();
    return core::MissingValueStrategyConfig::global(*strategy);
  }
  if (!PyDict_Check(value)) {
    return raise_type_error(
        "missing_value_strategy must be 'heuristic', 'optimal', or a dict like {'col_1': 'optimal'}.");
  }
  // The dict's items are taken once and then walked. Both the key and the value must convert to
  // text, or that conversion's exception is returned.
  DictSnapshot snapshot(value);
  std::map<std::size_t, core::MissingValueStrategy> strategies;
  for (const auto& [key_object, value_object] : snapshot.items()) {
    PyResult<std::string> key = to_text(key_object.get());
    if (!key) return pending_error();
    PyResult<std::string> text = to_text(value_object.get());
    if (!text) return pending_error();
    std::optional<std::size_t> feature = parse_feature_key(*key);
    if (!feature) {
      return raise_value_error("Invalid missing_value_strategy feature key '" + *key +
                               "'. Expected names like 'f0' or 'col_1'.");
    }
    PyResult<core::MissingValueStrategy> strategy = parse_missing_value_strategy_value(*text);
    if (!strategy) return pending_error();
    // Two keys for the same feature, such as "f0" and "col_1", do not fail. The item met later
    // overwrites the strategy and the recorded key.
    strategies.insert_or_assign(*feature, *strategy);
    if (keys != nullptr) keys->insert_or_assign(*feature, std::move(*key));
  }
  return core::MissingValueStrategyConfig::per_feature(std::move(strategies));
}

// If the refused feature has no recorded key, the refusal's own message is used. Otherwise the
// message quotes the user's key and lists both valid name ranges. For example, with 3 features it
// reads "name them f0 to f2, or col_1 to col_3".
std::string missing_value_strategy_key_refusal(const core::MissingValueStrategyFeatureOutOfRange& refused,
                                               const MissingValueStrategyKeys& keys) {
  const auto key = keys.find(refused.feature);
  if (key == keys.end()) return refused.message();
  const std::string named = "missing_value_strategy key '" + key->second + "' references feature " +
                            std::to_string(refused.feature) + ", but the training table ";
  // A table with no features is handled first, because feature_count - 1 would wrap around for an
  // unsigned zero.
  if (refused.feature_count == 0) return named + "has no features.";
  const std::string count = std::to_string(refused.feature_count);
  return named + "only has " + count + " features: name them f0 to f" + std::to_string(refused.feature_count - 1) +
         ", or col_1 to col_" + count + ".";
}

// An empty optional means none was given, and an empty vector means "all". A list of non-negative
// integers is taken as feature indices without checking them here.
PyResult<std::optional<std::vector<std::size_t>>> parse_categorical_features(PyObject* value) {
  using Result = std::optional<std::vector<std::size_t>>;
  if (value == nullptr || value == Py_None) return Result{};
  if (PyUnicode_Check(value)) {
    PyResult<std::string> text = to_text(value);
    if (!text) return pending_error();
    if (*text == "all") return Result{std::vector<std::size_t>{}};
    return raise_value_error("categorical_features string form currently only supports 'all'.");
  }
  if (std::optional<std::vector<std::uint64_t>> indices = attempt(to_unsigned_list(value))) {
    return Result{std::vector<std::size_t>(indices->begin(), indices->end())};
  }
  return raise_type_error("categorical_features must be None, 'all', or a list of integer feature indices.");
}

}  // namespace veltrane::python
