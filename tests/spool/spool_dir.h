// A fresh directory for one test's spool, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvane::test {

class SpoolDir {
 public:
  SpoolDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-spool-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~SpoolDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;

  // The spool's own directory, below the root so that its creation is part of the test.
  std::string path() const { return root_ + "/spool"; }
  std::string root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace orvane::test
