/*
 * Exercises the file helpers, each test in a fresh temporary directory. Errors carry "op path:
 * reason" text and match the ErrNotExist and ErrExist sentinels. WriteAtomic and CreateExclusive
 * leave only the target file behind, and MakeDirs creates a whole path at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace files = orblat::files;
namespace stdfs = std::filesystem;

namespace {

using orblat::testsupport::ModeOf;
using orblat::testsupport::TempDir;

// Counts the entries of dir, so a test can prove that no temporary file outlives a write.
size_t entries(const std::string& dir) {
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

}  // namespace

TEST(Files, ReadFileErrors) {
    TempDir d;
    auto missing = files::ReadFile(d.path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(files::ErrNotExist()));
    EXPECT_EQ(missing.error().text(), "open " + d.path() + "/none: no such file or directory");
    auto dir = files::ReadFile(d.path());
    ASSERT_FALSE(dir);
    EXPECT_FALSE(dir.error().is(files::ErrNotExist()));
    EXPECT_EQ(dir.error().text(), "read " + d.path() + ": is a directory");
}

TEST(Files, WriteAtomicModes) {
    TempDir d;
    const auto p = d.path() + "/f";
    ASSERT_FALSE(files::WriteAtomic(p, "one", 0600, true));
    EXPECT_EQ(ModeOf(p), 0600u);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    // With the last argument true, the existing mode 0640 is kept in place of the requested 0600.
    // With false, as in the next write, the requested mode is applied.
    ASSERT_FALSE(files::WriteAtomic(p, "two", 0600, true));
    EXPECT_EQ(ModeOf(p), 0640u);
    EXPECT_EQ(*files::ReadFile(p), "two");
    ASSERT_FALSE(files::WriteAtomic(p, "three", 0600, false));
    EXPECT_EQ(ModeOf(p), 0600u);
    EXPECT_EQ(entries(d.path()), 1u);  // no temporary left behind

    // A link stays a link; its target gets the new text.
    ASSERT_EQ(::symlink("f", (d.path() + "/link").c_str()), 0);
    ASSERT_FALSE(files::WriteAtomic(d.path() + "/link", "four", 0600, true));
    EXPECT_TRUE(stdfs::is_symlink(d.path() + "/link"));
    EXPECT_EQ(*files::ReadFile(p), "four");

    // A missing parent directory is reported as ErrNotExist.
    auto e = files::WriteAtomic(d.path() + "/missing/f", "x", 0600, true);
    EXPECT_TRUE(e.is(files::ErrNotExist())) << e.text();
}

TEST(Files, CreateExclusiveOnce) {
    TempDir d;
    const auto p = d.path() + "/k";
    ASSERT_FALSE(files::CreateExclusive(p, "first", 0600));
    EXPECT_EQ(ModeOf(p), 0600u);
    auto e = files::CreateExclusive(p, "second", 0644);
    EXPECT_TRUE(e.is(files::ErrExist()));
    // The refusal is reported by the link step, and the first content stays untouched.
    EXPECT_EQ(e.text(), "link " + p + ": file exists");
    EXPECT_EQ(*files::ReadFile(p), "first");
    EXPECT_EQ(entries(d.path()), 1u);
}

TEST(Files, MakeDirs) {
    TempDir d;
    const auto deep = d.path() + "/a/b/c/";
    ASSERT_FALSE(files::MakeDirs(deep, 0755));
    EXPECT_TRUE(stdfs::is_directory(d.path() + "/a/b/c"));
    EXPECT_FALSE(files::MakeDirs(deep, 0755));  // already there
    std::ofstream(d.path() + "/file") << "x";
    // A path that runs through a regular file fails with "not a directory". A path one level below
    // that file also fails, because a non-empty Error is true.
    EXPECT_EQ(files::MakeDirs(d.path() + "/file", 0755).text(), "mkdir " + d.path() + "/file: not a directory");
    EXPECT_TRUE(files::MakeDirs(d.path() + "/file/sub", 0755));
}
