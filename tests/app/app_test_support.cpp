#include "app_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app_tests {

void TempFolder::SetUp() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("app_tests_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

void TempFolder::TearDown() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ',');) out.push_back(field);
    return out;
}

} // namespace

Csv readCsv(const std::string& path) {
    Csv csv;
    std::istringstream lines(readText(path));
    std::string line;
    if (std::getline(lines, line)) csv.header = fields(line);
    while (std::getline(lines, line)) {
        csv.rows.push_back(fields(line));
        EXPECT_EQ(csv.rows.back().size(), csv.header.size()) << "row " << csv.rows.size() << ": " << line;
    }
    return csv;
}

float toFloat(const std::string& field) { return std::strtof(field.c_str(), nullptr); }
double toDouble(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

} // namespace app_tests
