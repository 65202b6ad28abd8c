/*
 * Checks ProbabilityMatrix::from_rows against a table of cases. Rows are flattened one after
 * another into values, and the first row's length sets width. The first row of a different length
 * ends the flattening, and its length is kept in ragged_width.
 */
#include "core/input/probability_matrix.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace veltrane::input {
namespace {

TEST(ProbabilityMatrixTest, FromRowsStopsAtTheFirstRowOfAnotherWidth) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> rows;
    std::vector<double> values;
    std::size_t n_rows;
    std::size_t width;
    std::optional<std::size_t> ragged_width;
  };
  // In "ragged third" the width-1 third row stops the read, so the later width-2 row is dropped
  // too and n_rows stays 2. In "wider after an empty first" the empty first row fixes width 0, so
  // a wider row counts as ragged just as a narrower one would.
  const Case cases[] = {
      {"no rows", {}, {}, 0, 0, std::nullopt},
      {"even", {{0.25, 0.75}, {1.0, 0.0}}, {0.25, 0.75, 1.0, 0.0}, 2, 2, std::nullopt},
      {"empty rows", {{}, {}}, {}, 2, 0, std::nullopt},
      {"ragged third", {{0.5, 0.5}, {0.0, 1.0}, {1.0}, {0.5, 0.5}}, {0.5, 0.5, 0.0, 1.0}, 2, 2, 1},
      {"wider after an empty first", {{}, {1.0, 2.0}}, {}, 1, 0, 2},
  };
  for (const Case& c : cases) {
    const ProbabilityMatrix matrix = ProbabilityMatrix::from_rows(c.rows);
    EXPECT_EQ(matrix.values, c.values) << c.name;
    EXPECT_EQ(matrix.n_rows, c.n_rows) << c.name;
    EXPECT_EQ(matrix.width, c.width) << c.name;
    EXPECT_EQ(matrix.ragged_width, c.ragged_width) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::input
