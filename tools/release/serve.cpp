// `serve`: a static HTTPS server of a release folder on 127.0.0.1, for
// development and demos. GET (and HEAD) of a file below the root answers its
// bytes with a Content-Length; everything else is 404: missing files,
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
