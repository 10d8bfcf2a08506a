// A build without a desktop toolkit: messages go to standard error and the
// window cannot be opened.
#include <iostream>

#include "shell/window_host.hpp"

namespace shell {
namespace {

class HeadlessHost : public WindowHost {
 public:
  void show_message(const std::string& title, const std::string& text) override {
    std::cerr << title << ": " << text << '\n';
  }
  core::Result<int> run(AppState&) override { return core::fail("this build has no window"); }
};

}  // namespace

std::unique_ptr<WindowHost> make_window_host() { return std::make_unique<HeadlessHost>(); }

}  // namespace shell
