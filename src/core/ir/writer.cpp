/*
 * Writes the model package as JSON text and, when some double cannot be written, reports where it
 * stands. write_package walks the package once with a strict JsonTextSink. If that sink noted an
 * unreadable double, json_unwritable_number walks it again with an UnreadablePathSink under the
 * JsonText rule to build the path of the first one. JsonValueSink builds an in-memory value from a
 * stack of open containers, each holding the key it goes under in its parent.
 */
#include "core/ir/writer.h"

#include <utility>

#include "support/check.h"

namespace veltrane::ir {

namespace record_writer {

void JsonValueSink::open(support::JsonValue container) {
  // The key pending when a container opens belongs to that container, so it moves into the stack
  // entry and is cleared for the container's own first key.
  open_.push_back({std::move(container), std::move(pending_key_)});
  pending_key_.clear();
}

void JsonValueSink::close() {
  VELTRANE_CHECK(!open_.empty(), "JSON value closed without an open container");
  Open done = std::move(open_.back());
  open_.pop_back();
  // Restoring the container's own key lets place put it under that key in its parent object.
  pending_key_ = std::move(done.key);
  place(std::move(done.value));
}

void JsonValueSink::place(support::JsonValue value) {
  if (open_.empty()) {
    // With nothing open the value becomes the whole result, and a later top-level value would
    // replace it.
    result_ = std::move(value);
    return;
  }
  support::JsonValue& parent = open_.back().value;
  if (std::holds_alternative<support::JsonValue::Array>(parent.value)) {
    parent.push_back(std::move(value));
  } else {
    // In an object the value goes under the last key given, so key() must come before each object
    // value.
    parent.set(std::move(pending_key_), std::move(value));
  }
  pending_key_.clear();
}

bool UnreadablePathSink::refuses(double value, NumberSlot slot) const {
  if (rule_ == Rule::Sound) {
    return std::isnan(value) || (std::isinf(value) && !is_bound_slot(slot));
  }
  return json_package_cannot_hold(value, slot);
}

void UnreadablePathSink::number(double value, NumberSlot slot) {
  // element() runs before the check so that this number counts as a list element before the path
  // is built.
  element();
  if (found_ || !refuses(value, slot)) {
    return;
  }
  std::string path;
  for (const Step& step : path_) {
    if (step.list) {
      path.push_back('[');
      // index counts the elements begun so far, this one included, so an index of 1 is written as
      // [0].
      path += std::to_string(step.index - 1);
      path.push_back(']');
    } else {
      if (!path.empty()) {
        path.push_back('.');
      }
      path.append(step.key);
    }
  }
  found_ = NumberAt{std::move(path), value, is_bound_slot(slot)};
}

}  // namespace record_writer

namespace {

std::expected<std::string, JsonWriteError> write_package(const ModelPackageIr& package,
                                                         support::JsonWriter::Layout layout) {
  support::JsonWriter writer(layout);
  record_writer::JsonTextSink sink(writer, true);
  record_writer::write_value(sink, package, record_writer::NumberSlot::Required);
  if (!sink.unreadable()) {
    return writer.take();
  }
  // Rare: a second walk finds where the first unreadable double stands.
  std::optional<JsonWriteError> found = json_unwritable_number(package);
  // Both walks apply json_package_cannot_hold to the same doubles in the same order, so the second
  // walk finds whatever the first one noted.
  VELTRANE_CHECK(found.has_value(), "an unreadable double that the second walk does not find");
  return std::unexpected(std::move(*found));
}

}  // namespace

std::optional<JsonWriteError> json_unwritable_number(const ModelPackageIr& package) {
  record_writer::UnreadablePathSink locator(record_writer::UnreadablePathSink::Rule::JsonText);
  record_writer::write_value(locator, package, record_writer::NumberSlot::Required);
  if (!locator.found()) return std::nullopt;
  return JsonWriteError{locator.found()->path, locator.found()->value};
}

std::expected<std::string, JsonWriteError> write_ir_json(const ModelPackageIr& package) {
  return write_package(package, support::JsonWriter::Layout::Compact);
}

std::expected<std::string, JsonWriteError> write_ir_json_pretty(const ModelPackageIr& package) {
  return write_package(package, support::JsonWriter::Layout::Pretty);
}

}  // namespace veltrane::ir
