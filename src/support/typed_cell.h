#pragma once

// Numbers read in place from memory laid out by another program (a NumPy array, a data frame's
// buffer): one element type per array, each cell widened to f64. float64 is read unchanged, bool
// as 1.0 / 0.0, float32 and the integers of at most 32 bits exactly, 64-bit integers rounded to
// the nearest f64, as a C cast (and so Python's float() of the same scalar) rounds them. Cells are
// copied out with memcpy, so unaligned memory is fine.

#include <cstdint>
#include <cstring>

namespace veltrane::support {

enum class CellType : std::uint8_t { Float64, Bool, Int64, Int32, Float32, Int16, Int8, UInt64, UInt32, UInt16, UInt8 };

namespace detail {
template <class T>
double widened(const char* cell) {
  T v;
  std::memcpy(&v, cell, sizeof v);
  return static_cast<double>(v);
}
}  // namespace detail

template <CellType kType>
double read_cell(const char* cell) {
  if constexpr (kType == CellType::Float64) {
    double v;
    std::memcpy(&v, cell, sizeof v);
    return v;
  } else if constexpr (kType == CellType::Bool) {
    return *cell != 0 ? 1.0 : 0.0;
  } else if constexpr (kType == CellType::Int64) {
    return detail::widened<std::int64_t>(cell);
  } else if constexpr (kType == CellType::Int32) {
    return detail::widened<std::int32_t>(cell);
  } else if constexpr (kType == CellType::Float32) {
    return detail::widened<float>(cell);
  } else if constexpr (kType == CellType::Int16) {
    return detail::widened<std::int16_t>(cell);
  } else if constexpr (kType == CellType::Int8) {
    return detail::widened<std::int8_t>(cell);
  } else if constexpr (kType == CellType::UInt64) {
    return detail::widened<std::uint64_t>(cell);
  } else if constexpr (kType == CellType::UInt32) {
    return detail::widened<std::uint32_t>(cell);
  } else if constexpr (kType == CellType::UInt16) {
    return detail::widened<std::uint16_t>(cell);
  } else {
    return detail::widened<std::uint8_t>(cell);
  }
}

// Calls f with the element type as a template argument, so that loops inside f read their cells
// without a switch per cell.
template <class F>
decltype(auto) with_cell_type(CellType type, F&& f) {
  switch (type) {
    case CellType::Float64:
      return f.template operator()<CellType::Float64>();
    case CellType::Bool:
      return f.template operator()<CellType::Bool>();
    case CellType::Int64:
      return f.template operator()<CellType::Int64>();
    case CellType::Int32:
      return f.template operator()<CellType::Int32>();
    case CellType::Float32:
      return f.template operator()<CellType::Float32>();
    case CellType::Int16:
      return f.template operator()<CellType::Int16>();
    case CellType::Int8:
      return f.template operator()<CellType::Int8>();
    case CellType::UInt64:
      return f.template operator()<CellType::UInt64>();
    case CellType::UInt32:
      return f.template operator()<CellType::UInt32>();
    case CellType::UInt16:
      return f.template operator()<CellType::UInt16>();
    case CellType::UInt8:
      break;
  }
  return f.template operator()<CellType::UInt8>();
}

inline double read_cell(CellType type, const char* cell) {
  return with_cell_type(type, [cell]<CellType kType>() { return read_cell<kType>(cell); });
}

}  // namespace veltrane::support
