#pragma once
// What the test fixtures need from the system, one source per OS chosen by
// the build (test_os_posix.cpp, test_os_win.cpp), so that fixtures and tests
// stay free of OS calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrova_test {

// Creates a fresh folder with a unique name starting with `prefix` in the
// system's temporary folder and returns its path.
core::Result<std::filesystem::path> make_temp_folder(std::string_view prefix);

// Makes a file unchangeable, or changeable again. On Linux this is the
// immutable flag (what `chattr +i` does; needs the privilege for it); on
// Windows the read-only attribute, which makes writing, removing and
// replacing the file fail. Gives the system's text on failure, an empty
// string on success.
std::string set_immutable(const std::filesystem::path& path, bool on);

// Sets or clears what makes a file read-only for its owner: the write bits
// on Linux (which still lets a rename replace the file), the read-only
// attribute on Windows (which a plain rename or deletion refuses). Gives the
// system's text on failure, an empty string on success.
std::string set_read_only(const std::filesystem::path& path, bool on);

// Keeps other programs from replacing or removing the file, as a running
// game keeps its own files: on Linux the immutable flag (needs the privilege
// for it), on Windows an open handle that shares reading only (the read-only
// attribute would not do: the launcher replaces read-only files). Gives a
// token for release_held_file, and sets `error` to why it cannot be held.
std::intptr_t hold_file(const std::filesystem::path& path, std::string& error);
void release_held_file(const std::filesystem::path& path, std::intptr_t token);

// Undoes what a test may have done to an entry below a temporary folder
// so that it can be removed: the immutable flag or read-only attribute, and
// a folder's missing permissions.
void make_removable(const std::filesystem::path& path, bool is_folder);

// Sets the environment variable `name` of this process to `value` (UTF-8),
// or removes it for nullopt.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// The value of `name` in this process's environment (UTF-8), nullopt when
// it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// True when something exists at `path`, a link counting as itself.
bool exists_no_follow(const std::filesystem::path& path);

// Creates the symbolic link `link` to `target` (a folder link when
// `folder`). Windows allows it to administrators and in developer mode;
// Wine 8 cannot make one at all.
core::Status create_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder);

// Ends the process `pid` at once; a process that is gone is no error.
void kill_process(std::uint32_t pid);

// Makes every blocked read or write on the socket return, in both
// directions (the socket stays open).
void shut_down_socket(std::intptr_t socket);

// Sets the last-write time of `path` (nanoseconds since 1970-01-01 UTC),
// leaving its content and other times alone. Windows keeps 100 ns steps.
core::Status set_modified_ns(const std::filesystem::path& path, std::int64_t ns);

// What tells two names of one file apart from two files: the inode on
// Linux, the volume's file index on Windows.
core::Result<std::uint64_t> file_identity(const std::filesystem::path& path);

// Mounts a file system of `bytes` on the existing empty folder `at`,
// read-only when asked. Gives why it cannot (no privilege; Windows has no
// such small volume for a test), an empty string on success.
std::string mount_small_file_system(const std::filesystem::path& at, std::uint64_t bytes, bool read_only);
void unmount_small_file_system(const std::filesystem::path& at);

// Adds the certificate of the PEM file `cert` to the current user's
// trusted root certificates (Windows: the user's "Root" store; a real
// Windows asks the user first, Wine does not), or removes it again. Gives
// why it cannot (no such store on this system), an empty string on success.
std::string trust_root_for_user(const std::filesystem::path& cert, bool on);

// True when the system's certificate chain engine, as this process sees it,
// trusts the certificate of the PEM file `cert` as a root. Wine's engine
// reads the user's roots once per process, so a root added after the
// process built its first chain stays unknown to it; Windows notices.
bool system_trusts_root(const std::filesystem::path& cert);

// The current user's proxy settings as the system's programs read them,
// kept to be put back.
struct SavedProxySettings {
  struct Value {
    std::string key;   // below the current user's root
    std::string name;
    bool existed = false;
    std::uint32_t type = 0;
    std::string bytes;
  };
  std::vector<Value> values;
};

// Sets the current user's proxy settings to a fixed `proxy` ("host:port" or
// "https=host:port;...", empty for none), its `bypass` list and an
// auto-config `script_url` (empty for none), automatic detection off
// (Windows: the Internet Settings values and the connection settings record
// that WinHTTP reads). Gives what was there before, for restore_user_proxy,
// or why it cannot (no such settings on this system).
core::Result<SavedProxySettings> set_user_proxy(const std::string& proxy, const std::string& bypass,
                                                const std::string& script_url = {});
void restore_user_proxy(const SavedProxySettings& saved);

// True when this program runs under Wine rather than on Windows itself.
// Always false on Linux.
bool running_under_wine();

}  // namespace kestrova_test
