#include "core/base/files.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/file_support.hpp"

namespace qb {
namespace {

TEST(ReplaceFile, AFailedRenameLeavesNoTemporaryFile) {
  qbtest::ScratchDir dir;
  // A non-empty directory where the file should go: the rename fails.
  const std::string target = dir.file("state.json");
  std::filesystem::create_directories(target + "/inside");
  EXPECT_THROW(replaceFile(target, "{}", 0600), ReplaceFileError);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

}  // namespace
}  // namespace qb
