// Temporary files and CSV reading for the app's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace app_tests {

/// A fresh folder per test, removed afterwards.
class TempFolder : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return (folder / name).string(); }

    std::filesystem::path folder;
};

struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

/// Comma-separated, no quoting (what the tests read has none); fails the
/// test when the file is missing or a row's width differs from the header's.
Csv readCsv(const std::string& path);
std::string readText(const std::string& path);
float toFloat(const std::string& field);
double toDouble(const std::string& field);

} // namespace app_tests
