// The program's temporary directory, made in a constructor for tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"

namespace ostvald::testsupport {

// A failure to make one aborts the test program: nothing could run without it.
class TempDir : public base::TempDir {
 public:
  TempDir();
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }
};

}  // namespace ostvald::testsupport
