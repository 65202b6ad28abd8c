/*
 * Frames a compiled-artifact payload with the eight-byte header and reads it back. Writing encodes
 * the payload to CBOR, then lays the header and the body into one buffer. Reading checks the
 * header fields before decoding anything, then refuses numbers a JSON package could not hold.
 * refused_while_writing relabels a read-back failure for writers, and
 * feature_projection_or_identity fills in a projection the payload lacks.
 */
#include "core/artifact/compiled_artifact.h"

#include <algorithm>
#include <utility>

#include "core/ir/read_message.h"
#include "core/ir/reader.h"
#include "core/ir/writer.h"
#include "support/cbor_cursor.h"
#include "support/cbor_writer.h"

namespace veltrane::artifact {

namespace {

// Bytes at and at+1 are read low byte first, so 0x01, 0x00 gives 1. The header length check keeps
// offsets 4 through 7 inside the span.
std::uint16_t little_endian_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::vector<std::uint8_t> write_compiled_artifact(const CompiledArtifactPayload& payload) {
  support::CborWriter writer;
  ir::serialize(payload, writer);
  const std::span<const std::uint8_t> body = writer.bytes();
  // The buffer is sized once for header plus body, so both copies below write into elements that
  // already exist.
  std::vector<std::uint8_t> out(kCompiledArtifactHeaderLength + body.size());
  // Version and backend are written low byte first to match little_endian_u16; with both set to 1,
  // the header ends 01 00 01 00.
  const std::array<std::uint8_t, kCompiledArtifactHeaderLength> header{
      kCompiledArtifactMagic[0],
      kCompiledArtifactMagic[1],
      kCompiledArtifactMagic[2],
      kCompiledArtifactMagic[3],
      static_cast<std::uint8_t>(kCompiledArtifactVersion & 0xFF),
      static_cast<std::uint8_t>(kCompiledArtifactVersion >> 8),
      static_cast<std::uint8_t>(kCompiledArtifactBackend & 0xFF),
      static_cast<std::uint8_t>(kCompiledArtifactBackend >> 8),
  };
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(kCompiledArtifactHeaderLength));
  return out;
}

// Only a Decode error becomes Encode, with its detail moved across; any other kind passes through
// unchanged.
CompiledArtifactError refused_while_writing(CompiledArtifactError error) {
  if (auto* decode = std::get_if<CompiledArtifactError::Decode>(&error.value)) {
    return CompiledArtifactError{CompiledArtifactError::Encode{std::move(decode->detail)}};
  }
  return error;
}

std::expected<CompiledArtifactPayload, CompiledArtifactError> read_compiled_artifact(
    std::span<const std::uint8_t> bytes) {
  using Error = CompiledArtifactError;
  // Length is checked first so the magic, version and backend reads stay in bounds; an input of
  // seven bytes or fewer stops here.
  if (bytes.size() < kCompiledArtifactHeaderLength) {
    return std::unexpected(Error{Error::TooShort{kCompiledArtifactHeaderLength, bytes.size()}});
  }
  if (!std::equal(kCompiledArtifactMagic.begin(), kCompiledArtifactMagic.end(), bytes.begin())) {
    return std::unexpected(Error{Error::InvalidMagic{{bytes[0], bytes[1], bytes[2], bytes[3]}}});
  }
  // Version is checked before backend, so an input wrong in both reports its version.
  if (const std::uint16_t version = little_endian_u16(bytes, 4); version != kCompiledArtifactVersion) {
    return std::unexpected(Error{Error::UnsupportedVersion{version}});
  }
  if (const std::uint16_t backend = little_endian_u16(bytes, 6); backend != kCompiledArtifactBackend) {
    return std::unexpected(Error{Error::UnsupportedBackend{backend}});
  }
  // Offsets in decode errors count from the first payload byte.
  support::CborCursor cursor(bytes.subspan(kCompiledArtifactHeaderLength));
  ir::reader::CborSource source(cursor);
  auto payload = ir::reader::read_value<CompiledArtifactPayload>(source);
  if (!payload) return std::unexpected(Error{Error::Decode{payload.error().debug()}});
  // CBOR carries every double, a JSON package only finite ones; a value that the JSON reader could
  // never give is refused in either part, as the JSON reader refuses a null in its place. Only a
  // NaN or an infinity can be one, and where the input held none the parts are not walked for it.
  if (!cursor.met_non_finite_float()) return std::move(*payload);
  // The location is reported as part.path. bin_bound only changes the wording, since an infinity
  // is allowed there and only a NaN is refused.
  const auto unsound = [](const ir::NumberAt& found, std::string_view part) {
    const std::string refusal = ir::read_message::invalid_value(
        ir::read_message::cbor_float(found.value),
        std::string(found.bin_bound ? "an f64 other than NaN at " : "a finite f64 at ") + std::string(part) + "." +
            found.path);
    return std::unexpected(Error{Error::Decode{support::CborReadError::semantic(refusal).debug()}});
  };
  // semantic_ir is searched before runtime, so when both parts hold such a value, the package's
  // value is the one reported.
  if (const std::optional<ir::NumberAt> found = ir::first_unsound_number(payload->semantic_ir)) {
    return unsound(*found, "semantic_ir");
  }
  if (const std::optional<ir::NumberAt> found = ir::first_unsound_number(payload->runtime)) {
    return unsound(*found, "runtime");
  }
  return std::move(*payload);
}

// A stored projection is copied without being checked against n_features. When none is stored, 3
// features give {0, 1, 2}.
std::vector<std::size_t> feature_projection_or_identity(const std::optional<std::vector<std::uint64_t>>& stored,
                                                        std::uint64_t n_features) {
  std::vector<std::size_t> projection;
  if (stored.has_value()) {
    projection.assign(stored->begin(), stored->end());
    return projection;
  }
  projection.resize(static_cast<std::size_t>(n_features));
  for (std::size_t i = 0; i < projection.size(); ++i) projection[i] = i;
  return projection;
}

}  // namespace veltrane::artifact
