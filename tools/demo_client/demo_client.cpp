#include "demo_client/demo_client.hpp"

#include <array>
#include <system_error>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "platform/file_digest.hpp"
#include "platform/files.hpp"

namespace demo_client {
namespace {

namespace fs = std::filesystem;

enum class Content { fake_client, text, noise };

struct DemoFile {
  std::string_view path;
  Content content;
  std::string_view text;  // Content::text
  std::size_t size;       // Content::noise
  // Listed in the local test bundle: the game executable, the two
  // integration libraries and ten further files of the client.
  bool in_bundle;
};

constexpr std::string_view kL2Ini =
    "[Engine.Engine]\r\nGameRenderDevice=D3DDrv.D3DRenderDevice\r\nAudioDevice=ALAudio.ALAudioSubsystem\r\n"
    "\r\n[URL]\r\nProtocol=kestrova\r\nHost=127.0.0.1\r\nPort=7777\r\nMap=demo.unr\r\n";
constexpr std::string_view kUserIni =
    "[DefaultPlayer]\r\nName=Player\r\n\r\n[Engine.Input]\r\nAliases[0]=(Command=\"Button bFire\",Alias=Fire)\r\n";
constexpr std::string_view kOptionIni =
    "[Video]\r\nGamePlayViewportX=1280\r\nGamePlayViewportY=720\r\nColorBits=32\r\n\r\n[Sound]\r\nSoundVolume=8\r\n";
constexpr std::string_view kWindowsInfoIni = "[WindowsInfo]\r\nPositionX=100\r\nPositionY=80\r\nMaximized=False\r\n";

constexpr std::size_t KiB = 1024;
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
  for (char c : path) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  std::string out = "KESTROVA DEMO " + std::string(path) + "\n";
  out.reserve(size);
  while (out.size() < size) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<char>(z >> (8 * i)));
  }
  out.resize(size);
  return out;
}

core::Status write_demo_file(const fs::path& folder, const DemoFile& file, const std::string& fake_client) {
  const fs::path target = folder / core::path_from_utf8(file.path);
  if (auto made = platform::create_directories(target.parent_path()); !made) {
    return core::fail("cannot create " + core::utf8_from_path(target.parent_path()) + ": " + made.error());
  }
  switch (file.content) {
    case Content::fake_client: {
      RETURN_IF_ERROR(platform::write_file_flushed(target, core::as_bytes(fake_client)));
      std::error_code ec;
      fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
      if (ec) return core::fail("cannot make " + core::utf8_from_path(target) + " executable: " + ec.message());
      return {};
    }
    case Content::text:
      return platform::write_file_flushed(target, core::as_bytes(file.text));
    case Content::noise:
      return platform::write_file_flushed(target, core::as_bytes(noise(file.path, file.size)));
  }
  return {};
}

}  // namespace

std::size_t demo_file_count() { return kDemoFiles.size(); }

core::Result<std::uint64_t> write_demo_client(const fs::path& folder, std::string_view fake_client_bytes) {
  const std::string fake_client(fake_client_bytes);
  std::uint64_t bytes = 0;
  for (const DemoFile& file : kDemoFiles) {
    RETURN_IF_ERROR(write_demo_file(folder, file, fake_client));
    bytes += file.content == Content::fake_client ? fake_client.size()
             : file.content == Content::text      ? file.text.size()
                                                  : file.size;
  }
  for (std::string_view trace : kFakeClientTraces) {
    const fs::path path = folder / core::path_from_utf8(trace);
    if (auto removed = platform::remove_file(path); !removed) {
      return core::fail("cannot remove " + core::utf8_from_path(path) + ": " + removed.error());
    }
  }
  return bytes;
}

core::Result<std::string> bundle_list(const fs::path& client) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const DemoFile& file : kDemoFiles) {
    if (!file.in_bundle) continue;
    const fs::path path = client / core::path_from_utf8(file.path);
    std::uint64_t size = 0;
    auto digest = platform::hash_file(path, [&](std::uint64_t done) { size = done; });
    if (!digest) return core::fail("cannot read " + core::utf8_from_path(path) + ": " + digest.error());
    core::OrderedJson entry;
    entry["path"] = file.path;
    entry["size"] = size;
    entry["sha256"] = *digest;
    list.push_back(std::move(entry));
  }
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(list));
  return text + "\n";
}

}  // namespace demo_client
