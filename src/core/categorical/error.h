#pragma once

#include <string>
#include <variant>

#include "core/input/error.h"
#include "core/training/error.h"
#include "data/categorical.h"

namespace veltrane::categorical {

// The failure of categorical training or prediction. Every variant shows the wrapped error's text,
// or the text it holds, unchanged.
struct CategoricalError {
  struct Predict {
    input::PredictError error;
    bool operator==(const Predict&) const = default;
  };
  // Row validation, feature resolution, encoder fitting and every row transform.
  struct Table {
    data::TableCategoricalError error;
    bool operator==(const Table&) const = default;
  };
  // The text of the table error when the encoded rows cannot become a table.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  struct Train {
    training::TrainError error;
    bool operator==(const Train&) const = default;
  };

  std::variant<Predict, Table, Message, Train> value;

  CategoricalError(data::TableCategoricalError error) : value(Table{std::move(error)}) {}
  CategoricalError(input::PredictError error) : value(Predict{std::move(error)}) {}
  CategoricalError(training::TrainError error) : value(Train{std::move(error)}) {}
  static CategoricalError from_text(std::string text) { return CategoricalError(Message{std::move(text)}); }

  std::string message() const;
  bool operator==(const CategoricalError&) const = default;

 private:
  explicit CategoricalError(Message text) : value(std::move(text)) {}
};

}  // namespace veltrane::categorical
