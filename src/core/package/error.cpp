/*
 * Turns an introspection error into one English sentence: `message` visits the error's variant and
 * writes the text for whichever alternative it holds, such as TreeIndexOutOfBounds{5, 3} giving
 * "Tree index 5 is out of bounds for model with 3 trees."
 */
#include "core/package/error.h"

#include <string>

#include "support/overloaded.h"

namespace veltrane::package {

std::string IntrospectionError::message() const {
  return std::visit(
      support::Overloaded{
          [](const TreeIndexOutOfBounds& e) {
            return "Tree index " + std::to_string(e.index) + " is out of bounds for model with " +
                   std::to_string(e.count) + " trees.";
          },
          [](const NodeIndexOutOfBounds& e) {
            return "Node index " + std::to_string(e.index) + " is out of bounds for tree with " +
                   std::to_string(e.count) + " nodes.";
          },
          [](const LevelIndexOutOfBounds& e) {
            return "Level index " + std::to_string(e.index) + " is out of bounds for tree with " +
                   std::to_string(e.count) + " levels.";
          },
          [](const LeafIndexOutOfBounds& e) {
            return "Leaf index " + std::to_string(e.index) + " is out of bounds for tree with " +
                   std::to_string(e.count) + " leaves.";
          },
          [](const ObliviousLevelsRepresentation&) -> std::string {
            return "This tree uses oblivious-level representation; inspect levels or leaves instead.";
          },
          [](const NodeTreeRepresentation&) -> std::string {
            return "This tree uses node-tree representation; inspect nodes instead.";
          },
      },
      value);
}

}  // namespace veltrane::package
