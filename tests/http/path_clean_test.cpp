#include "http/path_clean.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Already clean: unchanged, so the router sends no redirect.
      {"/", "/"},
      {"/item", "/item"},
      {"/health/", "/health/"},
      {"/a/b/c", "/a/b/c"},
      // A missing root is added; an empty path is the root.
      {"", "/"},
      {"item", "/item"},
      {"a/../b", "/b"},
      // Runs of slashes become one.
      {"//", "/"},
      {"//item", "/item"},
      {"/a///b", "/a/b"},
      {"//health", "/health"},
      // "." segments are dropped.
      {"/.", "/"},
      {"/./", "/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},  // the trailing slash comes only from the request's own last byte
      {"/a/./", "/a/"},
      // ".." removes itself and the segment before it, never climbing above the root.
      {"/..", "/"},
      {"/../", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../health", "/health"},
      {"/a/b/../../..//c/", "/c/"},
      // Segments that only look special stay as they are.
      {"/...", "/..."},
      {"/.a/..b/a.", "/.a/..b/a."},
      {"/%2e%2e/x", "/%2e%2e/x"},  // percent escapes are not decoded
      {"/a%2F/../b", "/b"},
      {"/a b/?q", "/a b/?q"},  // the router hands the path alone; bytes are not judged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
    // A clean path is a fixed point, or the router would redirect forever.
    EXPECT_EQ(cleanPath(cleanPath(c.in)), cleanPath(c.in)) << '"' << c.in << '"';
    // The router's quick test agrees with the clean form, on the path and on its clean form.
    EXPECT_EQ(isCleanPath(c.in), cleanPath(c.in) == c.in) << '"' << c.in << '"';
    EXPECT_TRUE(isCleanPath(cleanPath(c.in))) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace orvane
