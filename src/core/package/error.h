/*
 * Declares the error that tree introspection returns: a variant holding either a refused index
 * with the count it was checked against, or a request the tree's representation cannot serve.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace veltrane::package {

// A tree question whose index is beyond its list, or that the tree's representation cannot answer.
struct IntrospectionError {
  struct TreeIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const TreeIndexOutOfBounds&) const = default;
  };
  struct NodeIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const NodeIndexOutOfBounds&) const = default;
  };
  struct LevelIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const LevelIndexOutOfBounds&) const = default;
  };
  struct LeafIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const LeafIndexOutOfBounds&) const = default;
  };
  // Returned when a node is asked of an oblivious-levels tree; NodeTreeRepresentation is returned
  // when a level is asked of a node tree.
  struct ObliviousLevelsRepresentation {
    bool operator==(const ObliviousLevelsRepresentation&) const = default;
  };
  struct NodeTreeRepresentation {
    bool operator==(const NodeTreeRepresentation&) const = default;
  };

  // Defaulted == makes two errors equal only when they hold the same alternative with the same
  // index and count.
  std::variant<TreeIndexOutOfBounds, NodeIndexOutOfBounds, LevelIndexOutOfBounds, LeafIndexOutOfBounds,
               ObliviousLevelsRepresentation, NodeTreeRepresentation>
      value;

  std::string message() const;
  bool operator==(const IntrospectionError&) const = default;
};

}  // namespace veltrane::package
