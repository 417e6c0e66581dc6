/*
 * Gives each test a folder of its own and turns the files a run leaves there into text or tables.
 * The CSV reader takes the whole file through the text reader, then splits it into lines and
 * fields, the first line becoming the header. Problems are recorded as test failures while a value
 * is still returned, so callers check the row count before they index.
 */
#include "app_test_support.h"

#include "isolation.h"
#include "output_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app_tests {

void TempFolder::SetUp() {
#if defined(_WIN32)
    // The program started again would be this test program, not module-host.
    app::setIsolationEnabled(false);
#endif
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("app_tests_") + info->test_suite_name() + "_" + info->name();
    // Parameterized tests have '/' in their names, and create_directory makes one level only.
    for (char& c : name)
        if (c == '/') c = '_';
    // Private to this run: two runs of the suite at once must not meet.
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
        folder = base / (name + "_" + app::uniqueToken());
        std::error_code failed;
        // False for a name already taken as well as for an error; either way a new token is tried.
        if (std::filesystem::create_directory(folder, failed)) break;
        ASSERT_LT(attempt, 100) << "cannot make a folder in " << base;
    }
}

void TempFolder::TearDown() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file fails the test and reads as empty text.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream stream(line);
    // A trailing comma adds no empty field: "a,b," gives two.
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
