#pragma once
// The options of the benchmarks that time passes over one generated file:
// its size, the rounds and the folder it is made in.
//
//   FileBenchOptions o = parse_file_bench_options(argc, argv, "bench_sha256", 256);

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

struct FileBenchOptions {
  std::uint64_t size_mib = 0;
  int rounds = 5;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
};

// Prints "PROGRAM: text" and ends the benchmark.
[[noreturn]] inline void bench_die(const char* program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  std::exit(1);
}

// Reads --size-mib N, --rounds N and --dir D; an unknown option or a missing
// value ends the program with a message.
inline FileBenchOptions parse_file_bench_options(int argc, char** argv, const char* program,
                                                 std::uint64_t default_size_mib) {
  FileBenchOptions o;
  o.size_mib = default_size_mib;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) bench_die(program, "missing value after " + arg);
    const char* value = argv[++i];
    if (arg == "--size-mib") {
      o.size_mib = std::strtoull(value, nullptr, 10);
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value);
    } else if (arg == "--dir") {
      o.dir = value;
    } else {
      bench_die(program, "unknown option " + arg + " (use --size-mib, --rounds, --dir)");
    }
  }
  if (o.size_mib == 0 || o.rounds <= 0) bench_die(program, "--size-mib and --rounds must be positive");
  return o;
}
