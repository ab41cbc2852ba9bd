/*
 * Tests replaceFile and mkdirAll in a scratch directory. A failed replace leaves no temporary file
 * behind. mkdirAll creates missing parents, leaves an existing directory's mode alone, and names
 * the path component that is a file.
 */
#include "core/base/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/file_support.hpp"
#include "support/status_text.hpp"

namespace qb {
namespace {

TEST(ReplaceFile, AFailedRenameLeavesNoTemporaryFile) {
  qbtest::ScratchDir dir;
  // A non-empty directory where the file should go: the rename fails.
  const std::string target = dir.file("state.json");
  // A rename cannot put a file over a directory that has an entry in it, so replaceFile fails at
  // its last step.
  std::filesystem::create_directories(target + "/inside");
  EXPECT_THROW(replaceFile(target, "{}", 0600), ReplaceFileError);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

mode_t permOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits; a failed stat leaves the zeroed struct,
  // so the result is 0.
  return st.st_mode & 07777;
}

TEST(MkdirAll, CreatesParentsAndRefusesFiles) {
  qbtest::ScratchDir dir;
  std::string deep = dir / "a/b/c";
  EXPECT_TRUE(mkdirAll(deep, 0700).ok());
  EXPECT_EQ(permOf(dir / "a") & 0700, 0700u);
  // Group and other bits must be clear, whatever the umask allowed.
  EXPECT_EQ(permOf(deep) & 077, 0u);
  EXPECT_TRUE(mkdirAll(deep + "/", 0700).ok());  // exists
  ::chmod(deep.c_str(), 0755);
  EXPECT_TRUE(mkdirAll(deep, 0700).ok());
  EXPECT_EQ(permOf(deep), 0755u);  // an existing directory keeps its mode

  std::ofstream(dir / "f") << "x";
  EXPECT_EQ(qbtest::errorText(mkdirAll(dir / "f", 0700)), "mkdir " + (dir / "f") + ": not a directory");
  // The error names the first component that is a file, not the full path asked for.
  EXPECT_EQ(qbtest::errorText(mkdirAll(dir / "f/sub", 0700)), "mkdir " + (dir / "f") + ": not a directory");
}

}  // namespace
}  // namespace qb
