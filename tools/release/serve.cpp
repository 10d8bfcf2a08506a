// `serve`: a static HTTPS server of a release folder on 127.0.0.1, for
// development and demos. GET (and HEAD) of a file below the root answers its
// bytes with a Content-Length, or the ranges asked for (206, several as
// multipart/byteranges); everything else is 404: missing files,
// folders (no listings), and any path that leads outside the root, by ".."
// or by a link.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "stop_signal.hpp"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSendChunkBytes = 1 << 16;

bool has_dot_dot(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? path.npos : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The file a request path names, or nothing. `root` is canonical.
std::optional<fs::path> resolve(const fs::path& root, std::string_view request_path) {
  // The path arrives percent-decoded, so "%2e%2e" is seen here as "..".
  if (!request_path.starts_with('/') || request_path.find('\0') != std::string_view::npos ||
      has_dot_dot(request_path)) {
    return std::nullopt;
  }
  auto file = platform::canonical_path(root / core::path_from_utf8(request_path.substr(1)));
  if (!file) return std::nullopt;
  // Links are resolved above: whatever they point to must still be inside.
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file->begin(), file->end());
  if (root_end != root.end() || file_at == file->end()) return std::nullopt;
  if (!platform::is_regular_file(*file)) return std::nullopt;
  return *file;
}

// A multipart/byteranges answer: literal part heads and stretches of the
// file, in order.
struct Piece {
  std::string text;             // a part's head or the closing line, when `length` is 0
  std::uint64_t offset = 0;     // where the file's bytes begin
  std::uint64_t length = 0;
  std::uint64_t size() const { return length > 0 ? length : text.size(); }
};

constexpr std::size_t kMostParts = 256;
constexpr const char* kPartBoundary = "kestrova-release-parts";

// The parts of a request for several ranges of a file of `size` bytes, or
// nothing when one of them lies outside the file.
std::optional<std::vector<Piece>> parts_of(const httplib::Ranges& ranges, std::uint64_t size) {
  std::vector<Piece> pieces;
  for (const auto& [first_asked, last_asked] : ranges) {
    std::uint64_t first = 0, last = size - 1;
    if (first_asked < 0) {  // "-N": the last N bytes
      if (last_asked <= 0) return std::nullopt;
      first = size - std::min<std::uint64_t>(size, static_cast<std::uint64_t>(last_asked));
    } else {
      first = static_cast<std::uint64_t>(first_asked);
      if (last_asked >= 0) last = std::min<std::uint64_t>(last, static_cast<std::uint64_t>(last_asked));
    }
    if (size == 0 || first >= size || first > last) return std::nullopt;
    pieces.push_back({std::string(pieces.empty() ? "" : "\r\n") + "--" + kPartBoundary +
                      "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(first) +
                      "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n\r\n"});
    pieces.push_back({"", first, last - first + 1});
  }
  pieces.push_back({std::string("\r\n--") + kPartBoundary + "--\r\n"});
  return pieces;
}

// Several ranges, answered here as one multipart/byteranges body streamed
// from the file: this httplib writes a size of 0 into each part's
// Content-Range. One range is left to httplib, which answers it right.
void answer_parts(const httplib::Request& request, httplib::Response& response,
                  std::shared_ptr<std::ifstream> stream, std::uint64_t size) {
  auto pieces = parts_of(request.ranges, size);
  // The answer is made here: httplib must not cut it to the ranges again.
  const_cast<httplib::Request&>(request).ranges.clear();
  if (!pieces) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    response.set_content("", "text/plain");
    return;
  }
  std::uint64_t total = 0;
  for (const Piece& piece : *pieces) total += piece.size();
  response.status = 206;
  response.set_content_provider(
      static_cast<std::size_t>(total), std::string("multipart/byteranges; boundary=") + kPartBoundary,
      [stream, pieces = std::move(*pieces)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::uint64_t at = 0;
        for (const Piece& piece : pieces) {
          if (offset >= at + piece.size()) {
            at += piece.size();
            continue;
          }
          const std::uint64_t into = offset - at;
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({piece.size() - into, length, kSendChunkBytes}));
          if (piece.length == 0) return sink.write(piece.text.data() + into, n);
          std::vector<char> buffer(n);
          stream->clear();
          stream->seekg(static_cast<std::streamoff>(piece.offset + into));
          stream->read(buffer.data(), static_cast<std::streamsize>(n));
          const auto got = static_cast<std::size_t>(stream->gcount());
          return got > 0 && sink.write(buffer.data(), got);
        }
        return false;
      });
}

void answer(const fs::path& root, const httplib::Request& request, httplib::Response& response) {
  std::optional<fs::path> file = resolve(root, request.path);
  auto stream = std::make_shared<std::ifstream>();
  if (file) stream->open(*file, std::ios::binary | std::ios::ate);
  if (!file || !*stream) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    return;
  }
  // The size of the file as opened: release files are replaced by rename,
  // never rewritten in place, so the open stream keeps these bytes.
  const auto size = static_cast<std::size_t>(stream->tellg());
  // More ranges than any updater asks for are not answered one by one: the
  // whole file serves them all.
  if (request.ranges.size() > kMostParts) const_cast<httplib::Request&>(request).ranges.clear();
  if (request.ranges.size() > 1) return answer_parts(request, response, std::move(stream), size);
  response.set_content_provider(size, "application/octet-stream",
                                [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  stream->clear();
                                  stream->seekg(static_cast<std::streamoff>(offset));
                                  std::vector<char> buffer(std::min(length, kSendChunkBytes));
                                  stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                  const auto got = static_cast<std::size_t>(stream->gcount());
                                  return got > 0 && sink.write(buffer.data(), got);
                                });
}

}  // namespace

int run_serve(const Arguments& args) {
  auto root = platform::canonical_path(core::path_from_utf8(args.positional()[0]));
  if (!root || !platform::is_directory(*root)) {
    return report_error(args.positional()[0] + " is not a folder" + (root ? "" : ": " + root.error()));
  }
  auto port = parse_decimal(args.get("port"), "--port");
  if (!port || *port > 65535) return report_error("--port must be 0 to 65535", kExitUsage);

  // Before the server starts its threads, so that they inherit the blocked signals.
  auto signals = StopSignals::block();
  if (!signals) return report_error(signals.error());

  httplib::SSLServer server(args.get("cert").c_str(), args.get("key").c_str());
  if (!server.is_valid()) {
    return report_error("cannot use the certificate " + args.get("cert") + " with the key " + args.get("key"));
  }
  // The library's default on Linux shares a port with every other listener
  // that asks (SO_REUSEPORT): a second server would take part of the requests
  // silently. Only a quick restart after an earlier server is allowed.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  server.Get(".*", [&root](const httplib::Request& request, httplib::Response& response) {
    answer(*root, request, response);
  });
  // One line per answered request, "GET /path 200", written as it happens.
  std::ofstream access_log;
  std::mutex access_log_mutex;
  if (auto log_file = args.find("access-log")) {
    access_log.open(core::path_from_utf8(*log_file), std::ios::app);
    if (!access_log) return report_error("cannot write the access log " + *log_file);
    server.set_logger([&](const httplib::Request& request, const httplib::Response& response) {
      std::lock_guard lock(access_log_mutex);
      access_log << request.method << ' ' << request.path << ' ' << response.status << std::endl;
    });
  }

  int bound = static_cast<int>(*port);
  if (bound == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
    if (bound < 0) return report_error("cannot listen on 127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", bound)) {
    return report_error("cannot listen on 127.0.0.1:" + std::to_string(bound));
  }
  std::cout << "serving " << core::utf8_from_path(*root) << " on https://127.0.0.1:" << bound << std::endl;

  std::atomic<bool> listening{true};
  bool ended_cleanly = false;
  std::thread listener([&] {
    ended_cleanly = server.listen_after_bind();
    listening = false;
  });
  // stop() does nothing until the listener has started; it is repeated until
  // the listener has ended.
  for (bool stopping = false; listening;) {
    stopping = signals->wait_for(std::chrono::milliseconds(100)) || stopping;
    if (stopping) server.stop();
  }
  listener.join();
  return ended_cleanly ? kExitOk : report_error("the server stopped with an error");
}

}  // namespace release_tool
