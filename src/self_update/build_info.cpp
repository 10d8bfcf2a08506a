#include "self_update/build_info.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "self_update/release.hpp"

namespace self_update {
namespace {

constexpr std::array<std::string_view, 3> kFields = {"selfUpdate", "sequence", "version"};
// The record is one short flat object; anything longer is not one.
constexpr std::size_t kMaxRecordBytes = 256;
constexpr std::size_t kBlockBytes = 1 << 20;

// The record after the marker at `at`, when a whole flat object follows it
// within the bytes held; nothing otherwise.
std::optional<std::string_view> record_at(std::string_view bytes, std::size_t at) {
  const std::size_t start = at + kBuildInfoMarker.size();
  if (start >= bytes.size() || bytes[start] != '{') return std::nullopt;
  const std::size_t end = bytes.find('}', start);
  if (end == std::string_view::npos || end - start >= kMaxRecordBytes) return std::nullopt;
  return bytes.substr(start, end - start + 1);
}

}  // namespace

core::Result<BuildInfo> parse_build_info(std::string_view json) {
  using core::Record;
  ASSIGN_OR_RETURN(core::Json value, core::parse_json(json));
  ASSIGN_OR_RETURN(Record r, Record::read(value, "build info", kFields, Record::Form::object, Record::Unknown::refuse));
  ASSIGN_OR_RETURN(std::uint64_t self_update, r.unsigned_integer("selfUpdate", 32));
  BuildInfo info;
  ASSIGN_OR_RETURN(info.sequence, r.unsigned_integer("sequence", 64));
  ASSIGN_OR_RETURN(info.version, r.string("version"));
  if (self_update != 1 || info.sequence == 0 || !is_valid_release_version(info.version)) {
    return core::fail(std::string(kNoBuildInfo));
  }
  return info;
}

core::Result<BuildInfo> read_build_info(const std::filesystem::path& executable) {
  ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(executable));
  // Each block keeps the tail of the one before, so that a record cut by a
  // block's end is found whole in the next.
  const std::size_t keep = kBuildInfoMarker.size() + kMaxRecordBytes;
  std::vector<std::uint8_t> buffer(keep + kBlockBytes);
  std::size_t held = 0;
  std::optional<std::string> found;
  const std::boyer_moore_horspool_searcher searcher(kBuildInfoMarker.begin(), kBuildInfoMarker.end());
  for (;;) {
    ASSIGN_OR_RETURN(std::size_t n, file.read_full(std::span(buffer).subspan(held, kBlockBytes)));
    held += n;
    const bool last = n < kBlockBytes;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), held);
    // A marker starting in the kept tail is read with the next block, whole.
    const std::size_t scan_end = last ? held : held - std::min(held, keep);
    for (auto it = bytes.begin();;) {
      it = std::search(it, bytes.end(), searcher);
      const std::size_t at = static_cast<std::size_t>(it - bytes.begin());
      if (it == bytes.end() || at >= scan_end) break;
      if (auto record = record_at(bytes, at)) {
        if (found && *found != *record) return core::fail(std::string(kAmbiguousBuildInfo));
        found = std::string(*record);
      }
      ++it;
    }
    if (last) break;
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(scan_end), buffer.begin() + static_cast<std::ptrdiff_t>(held),
              buffer.begin());
    held -= scan_end;
  }
  if (!found) return core::fail(std::string(kNoBuildInfo));
  return parse_build_info(*found);
}

}  // namespace self_update
