// The stream's path form: absolute, the existing part resolved, the
// missing rest kept as written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>

#include "platform/cf/cf_error.h"
#include "platform/cf/cf_object.h"
#include "platform/fsevents.h"
#include "platform/unique_handle.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch {
namespace {

using test::TempDir;

// The tree every case works in: real/ with a file and a directory, a link
// to real/, and a link loop.
void make_tree(const TempDir& t) {
  test::make_dir(t / "real");
  test::make_dir(t / "real/sub");
  test::write_file(t / "real/file", "x");
  ASSERT_EQ(symlink("real", (t / "link").c_str()), 0);
  ASSERT_EQ(symlink("loop", (t / "loop").c_str()), 0);
}

struct PathCase {
  const char* name;
  // The input and the expected result, with "T" standing for the temporary
  // directory's real path.
  std::string input;
  std::string want;
};

std::string expand(const std::string& pattern, const std::string& t) {
  std::string out;
  for (char c : pattern) {
    if (c == 'T') {
      out += t;
    } else {
      out += c;
    }
  }
  return out;
}

class StreamPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(StreamPath, Converts) {
  TempDir t;
  make_tree(t);
  const PathCase& c = GetParam();
  CFErrorRef error = nullptr;
  UniqueCF<CFStringRef> got(to_stream_path(expand(c.input, t.path()), &error));
  ASSERT_TRUE(got) << (error ? cf_error_description(error) : "no error");
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(string_text(got.get()), expand(c.want, t.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamPath,
    ::testing::Values(
        PathCase{"existing_directory", "T/real/sub", "T/real/sub"},
        PathCase{"symlinked_parent", "T/link/sub", "T/real/sub"},
        PathCase{"symlinked_parent_missing_tail", "T/link/new/deeper",
                 "T/real/new/deeper"},
        PathCase{"missing_tail_unchanged", "T/real/Gone/a..b/../c",
                 "T/real/Gone/a..b/../c"},
        PathCase{"repeated_and_trailing_separators", "T//real///sub//",
                 "T/real/sub"},
        PathCase{"dot_dot_in_existing_part", "T/real/sub/../file",
                 "T/real/file"},
        PathCase{"existing_part_is_a_file", "T/real/file/below",
                 "T/real/file/below"},
        PathCase{"root", "/", "/"},
        PathCase{"missing_first_component", "/tw-no-such-dir-4711/a/b",
                 "/tw-no-such-dir-4711/a/b"}),
    [](const auto& p) { return std::string(p.param.name); });

// The current directory is the process's; this test sets it back.
TEST(StreamPathRelative, TakenAgainstTheCurrentDirectory) {
  TempDir t;
  make_tree(t);
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir((t / "link").c_str()), 0);
  CFErrorRef error = nullptr;
  UniqueCF<CFStringRef> existing(to_stream_path("sub", &error));
  UniqueCF<CFStringRef> missing(to_stream_path("./new/x", &error));
  UniqueCF<CFStringRef> up(to_stream_path("../real/file", &error));
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(existing);
  ASSERT_TRUE(missing);
  ASSERT_TRUE(up);
  EXPECT_EQ(string_text(existing.get()), t / "real/sub");
  EXPECT_EQ(string_text(missing.get()), t / "real/new/x");
  EXPECT_EQ(string_text(up.get()), t / "real/file");
}

TEST(StreamPathFailure, LinkLoopGivesNullAndAnOwnedError) {
  TempDir t;
  make_tree(t);
  CFErrorRef error = nullptr;
  EXPECT_EQ(to_stream_path(t / "loop/x", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(cf_error_code(error), ELOOP);
  EXPECT_EQ(retain_count(error), 1);
  CFRelease(error);
}

TEST(StreamPathFailure, EmptyPathGivesNull) {
  CFErrorRef error = nullptr;
  EXPECT_EQ(to_stream_path("", &error), nullptr);
  ASSERT_NE(error, nullptr);
  CFRelease(error);
  // Without an out-value the failure is still a null result.
  EXPECT_EQ(to_stream_path("", nullptr), nullptr);
}

TEST(StreamPathFailure, EmbeddedNulGivesNull) {
  CFErrorRef error = nullptr;
  EXPECT_EQ(to_stream_path(std::string_view("/tmp\0x", 6), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(cf_error_code(error), EINVAL);
  CFRelease(error);
}

}  // namespace
}  // namespace treewatch
