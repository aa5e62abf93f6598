/*
 * Gives tests a temporary directory from a plain constructor, by turning a failed creation into a
 * message on stderr and an abort.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ostvald::testsupport {

namespace {

base::TempDir MustMakeTempDir() {
  auto dir = base::TempDir::Create("ostvald-test-");
  if (!dir) {
    std::fprintf(stderr, "test temporary directory: %s\n", dir.error().text().c_str());
    std::abort();
  }
  return std::move(*dir);
}

}  // namespace

TempDir::TempDir() : base::TempDir(MustMakeTempDir()) {}

}  // namespace ostvald::testsupport
