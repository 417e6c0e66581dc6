// module-host new, called in-process: which names and folders it refuses,
// and that it never writes over or beside what a user already has.
#include "command.h"
#include "new_command.h"
#include "output_files.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes compared are those on disk with no newline translation. A
// file that cannot be opened reads as an empty string, so a check that some text is absent needs
// another that the file exists.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test looks at it.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Bare names of one level, not of subfolders. A set makes the comparison independent of the order
// in which the file system lists them.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Gives each test an empty folder of its own. The tests that expect nothing written check that
// this folder is empty, so a test must not leave helper files in it.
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
    // Runs after a failed ASSERT too, so a test that stops early still has its folder removed.
    void TearDown() override { fs::remove_all(folder); }
    // The qualified app::runNew is needed: inside the fixture the plain name finds this member.
    // The result is the exit code, which the tests expect to be 0 for success, 2 for a refusal and
    // 1 for a failed write.
    int runNew(const std::string& name, const fs::path& dir) {
        return app::runNew({name, "--dir", dir.string()});
    }
    fs::path folder;
};

// Every refusal, each with its reason; everything else of the form
// letter, then letters, digits and '_' is taken.
TEST(NewCommandName, RefusesOnlyNamesOutsideTheFormAndDeviceNames) {
    // The rows sit on both sides of each limit: 64 characters pass and 65 do not, COM9 is a device
    // and COM10 is not. Where a name breaks two rules the row fixes which one is reported:
    // "../Slew" also holds a slash, but the first letter is what it is refused for.
    const struct {
        std::string name;
        const char* refusal; // null: accepted
    } cases[] = {
        {"Slew", nullptr},
        {"A", nullptr},
        {"slew", nullptr},
        {"My_Module2", nullptr},
        {"A__B", nullptr},
        {"A_", nullptr},
        {"FAST_Filter", nullptr}, // a framework code's prefix inside a name
        {"OPC_OPEN", nullptr},
        {"ModuleBase", nullptr},
        {"NULL", nullptr},
        {"EXIT_SUCCESS", nullptr},
        {"CMAKE", nullptr},
        {"INSTALL", nullptr},
        {"test", nullptr},
        {"int", nullptr},
        {"COM10", nullptr},
        {"CONSOLE", nullptr},
        {"NULL_", nullptr},
        {std::string(64, 'M'), nullptr},
        {"", "needs a NAME"},
        {std::string(65, 'M'), "longer than 64 characters"},
        {"_Slew", "does not start with a letter"},
        {"9Lives", "does not start with a letter"},
        {"\xc3\xa9t\xc3\xa9", "does not start with a letter"},
        {"Slew-Limiter", "a character other than"},
        {"Slew Limiter", "a character other than"},
        {"Slew.cpp", "a character other than"},
        {"../Slew", "does not start with a letter"},
        {"Sl\xc3\xa9w", "a character other than"},
        {"A$", "a character other than"},
        {"CON", "device name on Windows"},
        {"Con", "device name on Windows"},
        {"prn", "device name on Windows"},
        {"AUX", "device name on Windows"},
        {"Nul", "device name on Windows"},
        {"COM0", "device name on Windows"},
        {"com9", "device name on Windows"},
        {"LPT0", "device name on Windows"},
        {"Lpt9", "device name on Windows"},
    };
    for (const auto& c : cases) {
        // Fresh for each name, so a reason left by the row before cannot satisfy this one. The
        // table holds only a part of the message, hence the search; an accepted name must leave
        // the text empty.
        std::string error;
        EXPECT_EQ(app::checkModuleName(c.name, error), c.refusal == nullptr) << "'" << c.name << "': " << error;
        if (c.refusal) EXPECT_NE(error.find(c.refusal), std::string::npos) << "'" << c.name << "': " << error;
        else EXPECT_EQ(error, "") << c.name;
    }
}

// The class, project and target are NAME with a suffix. No name that the
// framework's headers declare at their top ends in it, so none of them can
// clash with a module's, whatever its NAME.
TEST(NewCommandName, NoNameTheFrameworkDeclaresEndsInTheSuffix) {
    // Asking for the identifier of an empty NAME yields the suffix alone, so the test follows it
    // if it changes. It must not be empty, since every name ends in an empty string and the last
    // loop would then fail for all of them.
    const std::string suffix = app::moduleIdentifier("");
    ASSERT_FALSE(suffix.empty());
    EXPECT_EQ(app::moduleIdentifier("Slew"), "Slew" + suffix);
    const std::regex comment(R"(//[^\n]*|/\*[\s\S]*?\*/)");
    // Template parameters and macro bodies name nothing at the top.
    const std::regex templateParameters(R"(template\s*<[^>]*>)");
    // A directive runs to the end of its line and on through each line that a backslash continues,
    // so a macro's whole body goes with it.
    const std::regex directive(R"(#(?:[^\n]*\\\n)*[^\n]*)");
    const std::regex macro(R"(#\s*define\s+([A-Za-z_]\w*))");
    // Each pattern captures the declared name in group 1, which collect relies on. The optional
    // "class" after "enum" makes "enum class X" yield X and not the word class. The patterns do
    // not look at nesting, so inner types are collected as well, which only makes the check
    // stricter.
    const std::regex declarations[] = {
        std::regex(R"(\b(?:class|struct|enum(?:\s+class)?|using)\s+([A-Za-z_]\w*))"),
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
        // Macro names have to be taken from this text, because the next step strips the directives
        // that define them.
        collect(text, macro);
        const std::string code = std::regex_replace(std::regex_replace(text, directive, " "), templateParameters, " ");
        for (const auto& declaration : declarations) collect(code, declaration);
    }
    // Names known to be in the headers. Without this check, patterns that no longer matched
    // anything would leave the set empty and the loop below would pass without testing a thing.
    EXPECT_TRUE(names.count("ModuleBase") && names.count("PinStatus") && names.count("HostCallback") &&
                names.count("HostWord") && names.count("OPC_COUNT"))
        << "the headers' declarations were not all found";
    // The length is compared first because the subtraction is unsigned: a name of 3 characters
    // against a suffix of 6 would wrap to a huge position, and compare throws on one beyond the
    // end.
    for (const auto& name : names)
        EXPECT_FALSE(name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            << name << " ends in " << suffix;
}

TEST_F(NewCommand, WritesTheProjectIntoANewFolder) {
    const fs::path dir = folder / "Slew";
    ASSERT_EQ(runNew("Slew", dir), 0);
    // The exact set, so a temporary file left behind fails the test just as a missing file does.
    EXPECT_EQ(entries(dir), (std::set<std::string>{"CMakeLists.txt", "README.md", "Slew.h", "Slew_entry.cpp",
                                                   "Slew_test.cpp"}));
    const std::string cmake = readText(dir / "CMakeLists.txt");
    // The library is Slew; the class, project and target SlewModule.
    EXPECT_NE(cmake.find("project(SlewModule "), std::string::npos) << cmake;
    EXPECT_NE(cmake.find("module_add_library(SlewModule OUTPUT_NAME Slew SOURCES Slew_entry.cpp"), std::string::npos) << cmake;
    EXPECT_NE(cmake.find("module_add_validate_test(SlewModule ARGS --strict)"), std::string::npos) << cmake;
    EXPECT_NE(cmake.find("add_test(NAME SlewModule.unit COMMAND SlewModule_test)"), std::string::npos) << cmake;
    // The class in a header of its own, the entry beside it: a test can
    // include the class without a second "main".
    const std::string header = readText(dir / "Slew.h");
    EXPECT_NE(header.find("class SlewModule final"), std::string::npos);
    EXPECT_EQ(header.find("MODULE_ENTRY"), std::string::npos);
    EXPECT_NE(readText(dir / "Slew_entry.cpp").find("MODULE_ENTRY(SlewModule);"), std::string::npos);
    EXPECT_NE(readText(dir / "Slew_test.cpp").find("ModuleHost<SlewModule>"), std::string::npos);
    // This list repeats the set above. A file added to the project belongs in both, as the loop
    // does not find it by itself.
    for (const char* file : {"Slew.h", "Slew_entry.cpp", "Slew_test.cpp", "README.md", "CMakeLists.txt"})
        EXPECT_EQ(readText(dir / file).find('@'), std::string::npos) << "a placeholder left unfilled in " << file;
}

// A path that ends in a separator has an empty last component, and its parent is the folder
// itself, so code that takes the name or the parent from it must allow for that.
TEST_F(NewCommand, TakesAFolderNamedWithATrailingSeparator) {
    ASSERT_EQ(app::runNew({"Slew", "--dir", (folder / "Slew").string() + "/"}), 0);
    EXPECT_TRUE(fs::exists(folder / "Slew" / "Slew.h"));
}

TEST_F(NewCommand, WritesIntoAnEmptyFolder) {
    const fs::path dir = folder / "empty";
    fs::create_directory(dir);
    ASSERT_EQ(runNew("Slew", dir), 0);
    EXPECT_EQ(entries(dir).size(), 5u);
}

TEST_F(NewCommand, DefaultsToAFolderCalledNameInTheCurrentOne) {
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    // The result is kept and checked only after the old current folder is back. A failing ASSERT
    // returns at once and would leave the process inside a folder that TearDown removes.
    const int code = app::runNew({"Slew"});
    fs::current_path(before);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(folder / "Slew" / "Slew.h"));
}

// Refused before anything is written: the user's files stay as they were
// and nothing appears beside them.
TEST_F(NewCommand, RefusesAFolderThatIsNotEmptyAndLeavesItAlone) {
    const fs::path dir = folder / "Slew";
    fs::create_directory(dir);
    // Not one of the names that new writes, so the refusal must come from the folder having
    // content, not from a clash of file names.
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
        {"a bad name", {"9lives"}},
        {"two names", {"Slew", "Rise"}},
        {"an unknown option", {"Slew", "--force"}},
        {"--dir without a folder", {"Slew", "--dir"}},
        {"a missing parent folder", {"Slew", "--dir", (folder / "no" / "Slew").string()}},
    };
    // Rows without a usable --dir would write below the current folder if they were wrongly
    // accepted, so the test moves into the folder it inspects. The loop uses EXPECT, not ASSERT,
    // so that the line that moves back is reached after a failure.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    for (const auto& c : cases) {
        EXPECT_EQ(app::runNew(c.args), 2) << c.why;
        EXPECT_TRUE(fs::is_empty(folder)) << c.why;
    }
    fs::current_path(before);
}

#if defined(_WIN32)
TEST_F(NewCommand, RefusesADeviceNameAsTheFolderAndSaysWhy) {
    // The rows cover a bare device name, one with an extension, one as the last component and one
    // as a parent, in differing letter case.
    for (const std::string& dir : {std::string("NUL"), std::string("con.txt"), (folder / "COM1").string(),
                                  (folder / "Aux" / "Slew").string()}) {
        testing::internal::CaptureStderr();
        const int code = app::runNew({"Slew", "--dir", dir});
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 2) << dir;
        EXPECT_NE(message.find("is a device name on Windows"), std::string::npos) << dir << ": " << message;
        EXPECT_TRUE(fs::is_empty(folder)) << dir;
    }
}
#else
struct ChildEnd {
    int code; // the exit code, or 128 + the signal that ended it
    std::string err;
};

// new in a process of its own, which prepare sets up first.
ChildEnd runNewInChild(const std::vector<std::string>& args, void (*prepare)()) {
    // The fork keeps what prepare changes, such as blocked signals and resource limits, out of the
    // test process. The pipe carries the child's stderr back.
    int err[2];
    if (::pipe(err) != 0) return {-1, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::close(err[1]);
        prepare();
        const int code = app::runNew(args);
        // _exit skips the exit handlers and destructors that the child shares with the test
        // program, but it flushes no stdio buffers either, so that is done first.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(err[1]);
    std::string text;
    char buffer[512];
    // Reads until every write end is closed, which is why the parent has closed its own. Reading
    // comes before waitpid, as a child blocked on a full pipe would never end.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGINT is 2, so a child that it kills gives 130, the same as one that exits with 130 itself.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// The signal is held back while new writes, as new holds it: new finds it
// waiting once the files are written, and must take them back.
template <int Signal>
void interruptWhileWriting() {
    // The signal is blocked before it is raised. In the other order its default action would end
    // the child before new had started. Once blocked, it stays pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, Signal);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::raise(Signal);
}

TEST_F(NewCommand, AnInterruptLeavesNothingOfWhatItWrote) {
    const struct {
        const char* signal;
        void (*prepare)();
        int code; // 128 + the signal, as module-host ends on one
        // Whether the folder exists beforehand. If so, it must survive, empty; if not, it must be
        // gone as well.
        bool folderThere;
    } cases[] = {
        {"SIGINT", interruptWhileWriting<SIGINT>, 128 + SIGINT, false},
        {"SIGTERM", interruptWhileWriting<SIGTERM>, 128 + SIGTERM, false},
        {"SIGHUP", interruptWhileWriting<SIGHUP>, 128 + SIGHUP, false},
        {"SIGINT into an empty folder", interruptWhileWriting<SIGINT>, 128 + SIGINT, true},
    };
    for (const auto& c : cases) {
        const fs::path dir = folder / "Slew";
        if (c.folderThere) fs::create_directory(dir);
        const ChildEnd end = runNewInChild({"Slew", "--dir", dir.string()}, c.prepare);
        EXPECT_EQ(end.code, c.code) << c.signal << ": " << end.err;
        EXPECT_NE(end.err.find("interrupted; nothing was written"), std::string::npos) << c.signal << ": " << end.err;
        // is_empty throws for a path that does not exist, so this also shows that the folder
        // itself was kept.
        if (c.folderThere) EXPECT_TRUE(fs::is_empty(dir)) << c.signal;
        else EXPECT_TRUE(fs::is_empty(folder)) << c.signal;
        fs::remove_all(dir);
    }
}

void limitFilesTo1024Bytes() {
    ::signal(SIGXFSZ, SIG_IGN); // as module-host's main does
    // Soft and hard limit, in bytes. With SIGXFSZ ignored, a write beyond it fails with "File too
    // large" instead of ending the process.
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// (ulimit -f 1; module-host new Slew --dir X/Slew): CMakeLists.txt fits,
// Slew.h is cut short. Both go, with the folder, and the message says why.
TEST_F(NewCommand, AFileCutShortGoesWithEverythingElseAndTheReasonIsGiven) {
    // The case rests on the first file fitting into 1024 bytes and the second not. These checks
    // stop the test here if a changed template breaks that.
    const auto files = app::newProjectFiles("Slew", "1.0");
    ASSERT_LT(files[0].text.size(), 1024u);
    ASSERT_GT(files[1].text.size(), 1024u);
    const fs::path dir = folder / "Slew";
    const ChildEnd end = runNewInChild({"Slew", "--dir", dir.string()}, limitFilesTo1024Bytes);
    EXPECT_EQ(end.code, 1) << end.err;
    EXPECT_NE(end.err.find("cannot write " + (dir / "Slew.h").string() + ": File too large; nothing was written"),
              std::string::npos)
        << end.err;
    EXPECT_TRUE(fs::is_empty(folder));
}
#endif

} // namespace
