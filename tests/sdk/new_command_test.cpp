// module-host new, called in-process: which names and folders it refuses,
// and that it never writes over or beside what a user already has.
#include "command.h"
#include "new_command.h"
#include "output_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

class NewCommand : public testing::Test {
protected:
    void SetUp() override {
        // Unique per run: copies of this program may run at once.
        folder = fs::temp_directory_path() /
                 ("module-host-new-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "-" + app::uniqueToken());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    int runNew(const std::string& name, const fs::path& dir) {
        return app::runNew({name, "--dir", dir.string()});
    }
    fs::path folder;
};

TEST(NewCommandName, RefusesWhatCannotNameAClassALibraryAndItsFiles) {
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"Slew", true},
        {"A", true},
        {"My_Module2", true},
        {"Opcode", true},                 // only the codes' prefixes are the framework's
        {std::string(64, 'M'), true},
        {std::string(65, 'M'), false},
        {"", false},
        {"slew", false},                  // a member or keyword could share it
        {"_Slew", false},
        {"9Lives", false},
        {"Slew-Limiter", false},
        {"Slew Limiter", false},
        {"Slew.cpp", false},
        {"../Slew", false},
        {"Sl\xc3\xa9w", false},
        {"A__B", false},
        {"ModuleBase", false},
        {"ModuleFramework", false},       // the package's own project variables
        {"Pin", false},
        {"OPC_OPEN", false},
        {"DT_Thing", false},
        {"INSTALL", false},
        {"ZERO_CHECK", false},
        {"Con", false},
        {"COM1", false},
        {"Nul", false},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(app::checkModuleName(c.name, error), c.accepted) << "'" << c.name << "': " << error;
        EXPECT_EQ(error.empty(), c.accepted) << c.name;
    }
}

// Every name the framework's headers declare at their top would clash with
// a module class of that name in the module's own source.
TEST(NewCommandName, RefusesEveryNameTheFrameworkDeclares) {
    const std::regex comment(R"(//[^\n]*|/\*[\s\S]*?\*/)");
    // Template parameters and macro bodies name nothing at the top.
    const std::regex templateParameters(R"(template\s*<[^>]*>)");
    const std::regex directive(R"(#(?:[^\n]*\\\n)*[^\n]*)");
    const std::regex macro(R"(#\s*define\s+([A-Z]\w*))");
    const std::regex declarations[] = {
        std::regex(R"(\b(?:class|struct|enum(?:\s+class)?|using)\s+([A-Z]\w*))"),
        std::regex(R"(\bMODULE_CODES\((\w+)\)\s*\{)"),
        std::regex(R"(\(MODULE_CDECL\s*\*\s*(\w+)\))"),
        std::regex(R"(\btypedef\s+[^;(]*?\b(\w+)\s*;)"),
    };
    std::set<std::string> names;
    const auto collect = [&names](const std::string& text, const std::regex& pattern) {
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            names.insert((*it)[1]);
    };
    for (const auto& entry : fs::directory_iterator(FRAMEWORK_DIR)) {
        if (entry.path().extension() != ".h") continue;
        const std::string text = std::regex_replace(readText(entry.path()), comment, " ");
        collect(text, macro);
        const std::string code = std::regex_replace(std::regex_replace(text, directive, " "), templateParameters, " ");
        for (const auto& declaration : declarations) collect(code, declaration);
    }
    EXPECT_TRUE(names.count("ModuleBase") && names.count("PinStatus") && names.count("HostCallback") &&
                names.count("HostWord") && names.count("OPC_COUNT"))
        << "the headers' declarations were not all found";
    for (const auto& name : names) {
        std::string error;
        EXPECT_FALSE(app::checkModuleName(name, error)) << name;
    }
}

TEST_F(NewCommand, WritesTheProjectIntoANewFolder) {
    const fs::path dir = folder / "Slew";
    ASSERT_EQ(runNew("Slew", dir), 0);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"CMakeLists.txt", "README.md", "Slew.cpp"}));
    const std::string cmake = readText(dir / "CMakeLists.txt");
    EXPECT_NE(cmake.find("module_add_library(Slew SOURCES Slew.cpp"), std::string::npos) << cmake;
    EXPECT_NE(cmake.find("module_add_validate_test(Slew ARGS --strict)"), std::string::npos) << cmake;
    const std::string source = readText(dir / "Slew.cpp");
    EXPECT_NE(source.find("MODULE_ENTRY(Slew);"), std::string::npos);
    EXPECT_EQ(source.find('@'), std::string::npos) << "a placeholder left unfilled";
    EXPECT_EQ(readText(dir / "README.md").find('@'), std::string::npos);
}

TEST_F(NewCommand, TakesAFolderNamedWithATrailingSeparator) {
    ASSERT_EQ(app::runNew({"Slew", "--dir", (folder / "Slew").string() + "/"}), 0);
    EXPECT_TRUE(fs::exists(folder / "Slew" / "Slew.cpp"));
}

TEST_F(NewCommand, WritesIntoAnEmptyFolder) {
    const fs::path dir = folder / "empty";
    fs::create_directory(dir);
    ASSERT_EQ(runNew("Slew", dir), 0);
    EXPECT_EQ(entries(dir).size(), 3u);
}

TEST_F(NewCommand, DefaultsToAFolderCalledNameInTheCurrentOne) {
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    const int code = app::runNew({"Slew"});
    fs::current_path(before);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(folder / "Slew" / "Slew.cpp"));
}

// Refused before anything is written: the user's files stay as they were
// and nothing appears beside them.
TEST_F(NewCommand, RefusesAFolderThatIsNotEmptyAndLeavesItAlone) {
    const fs::path dir = folder / "Slew";
    fs::create_directory(dir);
    writeText(dir / "Slew.cpp", "my own work\n");
    EXPECT_EQ(runNew("Slew", dir), 2);
    EXPECT_EQ(entries(dir), std::set<std::string>{"Slew.cpp"});
    EXPECT_EQ(readText(dir / "Slew.cpp"), "my own work\n");
}

TEST_F(NewCommand, RefusesAFileWhereTheFolderWouldGo) {
    const fs::path file = folder / "Slew";
    writeText(file, "not a folder\n");
    EXPECT_EQ(runNew("Slew", file), 2);
    EXPECT_EQ(readText(file), "not a folder\n");
}

TEST_F(NewCommand, RefusesArgumentsWithoutWritingAnything) {
    const struct {
        const char* why;
        std::vector<std::string> args;
    } cases[] = {
        {"no name", {}},
        {"a bad name", {"slew"}},
        {"two names", {"Slew", "Rise"}},
        {"an unknown option", {"Slew", "--force"}},
        {"--dir without a folder", {"Slew", "--dir"}},
        {"a missing parent folder", {"Slew", "--dir", (folder / "no" / "Slew").string()}},
    };
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    for (const auto& c : cases) {
        EXPECT_EQ(app::runNew(c.args), 2) << c.why;
        EXPECT_TRUE(fs::is_empty(folder)) << c.why;
    }
    fs::current_path(before);
}

} // namespace
