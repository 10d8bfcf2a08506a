// A small Windows program for the OS layer's process and lock tests.
//
//   win_helper exit CODE          exits with CODE
//   win_helper sleep MS           sleeps MS, then exits 0
//   win_helper hold NAME MS       takes the named lock NAME (waiting up to 5 s),
//                                 prints "acquired" or "busy", holds it MS, exits
//   win_helper args FILE ARG...   writes each ARG to FILE, one per line, as
//                                 platform::program_arguments reads it (UTF-8)
//   win_helper console FILE       writes "window" to FILE when its console has a
//                                 window, else "none"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/named_lock.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    auto lock = platform::NamedLock::acquire(argv[2], std::chrono::seconds(5));
    if (!lock) return 3;
    std::printf("%s\n", lock->has_value() ? "acquired" : "busy");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[3])));
    return 0;
  }
  if (mode == "args" && argc >= 3) {
    const std::vector<std::string> words = platform::program_arguments(argc, argv);
    std::FILE* out = ::_wfopen(core::path_from_utf8(words[1]).c_str(), L"wb");
    if (out == nullptr) return 4;
    for (std::size_t i = 2; i < words.size(); ++i) std::fprintf(out, "%s\n", words[i].c_str());
    return std::fclose(out) == 0 ? 0 : 4;
  }
  if (mode == "console" && argc == 3) {
    const std::vector<std::string> words = platform::program_arguments(argc, argv);
    std::FILE* out = ::_wfopen(core::path_from_utf8(words[1] + ".new").c_str(), L"wb");
    if (out == nullptr) return 4;
    std::fprintf(out, "%s", ::GetConsoleWindow() != nullptr ? "window" : "none");
    if (std::fclose(out) != 0) return 4;
    // Complete when it appears under its name.
    return ::MoveFileW(core::path_from_utf8(words[1] + ".new").c_str(), core::path_from_utf8(words[1]).c_str()) ? 0 : 4;
  }
  return 2;
}
