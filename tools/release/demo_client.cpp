// `demo-client` and `bundle-json`: a small synthetic game client for tests and
// demos, and the local test bundle list of a client folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "commands.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "release_files.hpp"
#include "release_record.hpp"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

// Decides where write_demo_file takes the bytes from, and which size run_demo_client adds to its
// total.
enum class Content { fake_client, text, noise };

// One row of the demo client. The path is relative to the client folder and uses forward slashes;
// of `text` and `size`, only the one that matches `content` is read.
struct DemoFile {
  std::string_view path;
  Content content;
  std::string_view text;  // Content::text
  std::size_t size;       // Content::noise
  // Listed in the local test bundle: the game executable, the two
  // integration libraries and ten further files of the client.
  bool in_bundle;
};

// This text goes to disk byte for byte, CRLF included, and L2.ini is in the bundle, so any edit
// here changes its listed size and hash. Map names the demo.unr that the table places under Maps.
constexpr std::string_view kL2Ini =
    "[Engine.Engine]\r\nGameRenderDevice=D3DDrv.D3DRenderDevice\r\nAudioDevice=ALAudio.ALAudioSubsystem\r\n"
    "\r\n[URL]\r\nProtocol=kestrova\r\nHost=127.0.0.1\r\nPort=7777\r\nMap=demo.unr\r\n";
// This text and the next two belong to files outside the bundle, so editing them leaves the bundle
// list as it was.
constexpr std::string_view kUserIni =
    "[DefaultPlayer]\r\nName=Player\r\n\r\n[Engine.Input]\r\nAliases[0]=(Command=\"Button bFire\",Alias=Fire)\r\n";
constexpr std::string_view kOptionIni =
    "[Video]\r\nGamePlayViewportX=1280\r\nGamePlayViewportY=720\r\nColorBits=32\r\n\r\n[Sound]\r\nSoundVolume=8\r\n";
constexpr std::string_view kWindowsInfoIni = "[WindowsInfo]\r\nPositionX=100\r\nPositionY=80\r\nMaximized=False\r\n";

constexpr std::size_t KiB = 1024;
// Both subcommands walk this table: one writes all 16 files, the other lists the 13 marked true,
// in this order. The array length is spelled out, so a new row must raise it too.
constexpr std::array<DemoFile, 16> kDemoFiles = {{
    {"System/L2.exe", Content::fake_client, {}, 0, true},
    {"System/KestrovaSentrix.dll", Content::noise, {}, 48 * KiB, true},
    {"System/KestrovaLobbyTime.dll", Content::noise, {}, 24 * KiB, true},
    {"System/L2.ini", Content::text, kL2Ini, 0, true},
    {"System/Interface.u", Content::noise, {}, 320 * KiB, true},
    {"System/Interface.xdat", Content::noise, {}, 96 * KiB, true},
    {"System/Engine.dll", Content::noise, {}, 512 * KiB, true},
    {"System/Core.dll", Content::noise, {}, 160 * KiB, true},
    {"System/User.ini", Content::text, kUserIni, 0, false},
    {"System/Option.ini", Content::text, kOptionIni, 0, false},
    {"System/WindowsInfo.ini", Content::text, kWindowsInfoIni, 0, false},
    {"Animations/Elf.ukx", Content::noise, {}, 256 * KiB, true},
    {"Animations/Orc.ukx", Content::noise, {}, 192 * KiB, true},
    {"Textures/Small.utx", Content::noise, {}, 128 * KiB, true},
    {"Textures/Large.utx", Content::noise, {}, 6 * KiB* KiB, true},
    {"Maps/demo.unr", Content::noise, {}, 384 * KiB, true},
}};

// What the fake client leaves beside itself when it runs; a fresh demo
// client has neither.
constexpr std::array<std::string_view, 2> kFakeClientTraces = {"System/fake-client-runs.jsonl",
                                                               "System/fake-client-exit"};

// Bytes that look like nothing in particular but are the same on every run:
// splitmix64 seeded from the path.
std::string noise(std::string_view path, std::size_t size) {
  std::uint64_t state = 0x4b455354524f5641ULL;  // fixed seed
  // Mixing in the path gives each file its own stream, so two files of equal size still differ.
  // The cast keeps bytes from 0x80 up the same whether char is signed or not.
  for (char c : path) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  std::string out = "KESTROVA DEMO " + std::string(path) + "\n";
  out.reserve(size);
  while (out.size() < size) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Each state gives eight bytes, lowest first, whatever the machine's byte order. The size test
    // cuts the last word: Maps/demo.unr has a 28-byte heading and 393188 bytes to fill, so its
    // last word gives only 4.
    for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<char>(z >> (8 * i)));
  }
  // Matters only when the heading alone is longer than `size`; the result is exactly `size` bytes
  // in every case, which the total in run_demo_client counts on.
  out.resize(size);
  return out;
}

// Creates the parent folder first, so the rows can come in any order. `fake_client` holds the
// whole executable and is used by one kind of row only.
core::Status write_demo_file(const fs::path& folder, const DemoFile& file, const std::string& fake_client) {
  const fs::path target = folder / core::path_from_utf8(file.path);
  if (auto made = platform::create_directories(target.parent_path()); !made) {
    return core::fail("cannot create " + core::utf8_from_path(target.parent_path()) + ": " + made.error());
  }
  switch (file.content) {
    case Content::fake_client: {
      RETURN_IF_ERROR(write_replace(target, core::as_bytes(fake_client)));
      std::error_code ec;
      // Done after the write, since the file has to exist. `add` sets the execute bits and leaves
      // the read and write bits alone; with `ec` a failure becomes an error result instead of an
      // exception.
      fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
      if (ec) return core::fail("cannot make " + core::utf8_from_path(target) + " executable: " + ec.message());
      return {};
    }
    case Content::text:
      return write_replace(target, core::as_bytes(file.text));
    case Content::noise:
      return write_replace(target, core::as_bytes(noise(file.path, file.size)));
  }
  return {};
}

}  // namespace

int run_demo_client(const Arguments& args) {
  const fs::path folder = args.path("out");
  const std::string fake_client_path = args.find("fake-client").value_or(KESTROVA_FAKE_CLIENT_PATH);
  // Read once, before anything is written, so an unreadable executable leaves the output folder
  // untouched.
  auto fake_client = platform::read_file(fake_client_path, kMaxLauncherSize);
  if (!fake_client) return report_error("cannot read the fake client " + fake_client_path + ": " + fake_client.error());

  std::uint64_t bytes = 0;
  for (const DemoFile& file : kDemoFiles) {
    if (auto written = write_demo_file(folder, file, *fake_client); !written) return report_error(written.error());
    // Adds what was just written for this row: the executable's real length, the text's length or
    // the noise size.
    bytes += file.content == Content::fake_client ? fake_client->size()
             : file.content == Content::text      ? file.text.size()
                                                  : file.size;
  }
  // A leftover exit file would end the next fake client at its first check, and a leftover run
  // record would be appended to, mixing old runs with new ones.
  for (std::string_view trace : kFakeClientTraces) {
    if (auto removed = platform::remove_file(folder / core::path_from_utf8(trace)); !removed) {
      return report_error("cannot remove " + core::utf8_from_path(folder / core::path_from_utf8(trace)) + ": " +
                          removed.error());
    }
  }
  std::cout << "wrote the demo client (" << kDemoFiles.size() << " files, " << bytes << " bytes) to "
            << core::utf8_from_path(folder) << "\n";
  return kExitOk;
}

int run_bundle_json(const Arguments& args) {
  const fs::path client = args.path("client");
  const fs::path out = args.path("out");
  core::OrderedJson list = core::OrderedJson::array();
  for (const DemoFile& file : kDemoFiles) {
    if (!file.in_bundle) continue;
    // Size and hash come from the file on disk, not from the table, so a changed client file is
    // listed as it is now. The first file that fails ends the command before any output is
    // written.
    auto hashed = hash_with_size(client / core::path_from_utf8(file.path));
    if (!hashed) return report_error(hashed.error());
    core::OrderedJson entry;
    entry["path"] = file.path;
    entry["size"] = hashed->size;
    entry["sha256"] = hashed->sha256;
    list.push_back(std::move(entry));
  }
  auto text = core::dump_pretty(list);
  if (!text) return report_error(text.error());
  *text += "\n";
  // A bare file name such as `bundle.json` has an empty parent path, so there is no folder to
  // create.
  if (out.has_parent_path()) {
    if (auto made = platform::create_directories(out.parent_path()); !made) {
      return report_error("cannot create " + core::utf8_from_path(out.parent_path()) + ": " + made.error());
    }
  }
  if (auto written = write_replace(out, core::as_bytes(*text)); !written) return report_error(written.error());
  std::cout << "wrote " << list.size() << " bundle entries of " << core::utf8_from_path(client) << " to "
            << core::utf8_from_path(out) << "\n";
  return kExitOk;
}

}  // namespace release_tool
