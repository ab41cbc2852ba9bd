// Real router outputs from tests/fixtures/vyos-samples (QB_SAMPLES_DIR).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace qbtest {

// The sample file as it is stored, "# source:" line included.
inline std::string routerSampleFile(const std::string& name) {
  std::ifstream in(std::string(QB_SAMPLES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The router's output in the sample, without its "# source:" line.
inline std::string routerSample(const std::string& name) {
  std::string text = routerSampleFile(name);
  if (text.rfind("# source:", 0) == 0) text.erase(0, text.find('\n') + 1);
  return text;
}

}  // namespace qbtest
