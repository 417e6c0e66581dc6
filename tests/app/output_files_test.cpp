// The outputs of a run: special files written directly and never replaced,
// all or nothing for the files that are replaced, names of any legal length,
// and write errors that say why.
#include "app_test_support.h"
#include "command.h"
#include "output_files.h"
#include "support/built_module.h"

#include "host/temporary_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

using app_tests::readText;

class Outputs : public app_tests::TempFolder {
protected:
    int render(std::vector<std::string> args) {
        args.insert(args.begin(), testing_support::builtModulePath());
        return app::runRender(args);
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
    }
    // As the run's writers open them: on Windows only an open shared for
    // deletion can write a temporary file.
    void write(const std::string& file, const std::string& text) {
        std::FILE* out = offline::openForWriting(file, true);
        ASSERT_NE(out, nullptr) << file;
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
};

// A run that fails at its last step, the renames, changes no target. The
// second output's target turns into a folder once the run has begun, or
// (natively, where nothing holds it) its temporary file is removed, as a
// child could.
TEST_F(Outputs, AFailedCommitChangesNoTarget) {
    enum Fault { TargetIsAFolder, TemporaryRemoved };
    std::vector<Fault> faults = {TargetIsAFolder};
#if !defined(_WIN32)
    faults.push_back(TemporaryRemoved);
#endif
    for (const Fault fault : faults) {
        const auto first = path("first.csv"), second = path("second.txt"), fresh = path("fresh.wav");
        std::filesystem::remove_all(second);
        write(first, "earlier first\n");
        write(second, "earlier second\n");
        app::OutputSet files;
        files.add("--csv", first);
        files.add("--trace-file", second);
        files.add("--audio", fresh);
#if !defined(_WIN32)
        // And one written directly, which nothing could put back: a FIFO,
        // whose reader is open first.
        const auto fifo = path("fifo");
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        files.add("--json", fifo);
#endif
        std::string error;
        ASSERT_TRUE(files.check("", error)) << error;
        ASSERT_TRUE(files.create(app::uniqueToken(), error)) << error;
        write(files.pathFor(first), "new first\n");
        write(files.pathFor(fresh), "new fresh\n");
#if !defined(_WIN32)
        write(files.pathFor(fifo), "direct\n");
#endif
        if (fault == TargetIsAFolder) {
            std::filesystem::remove(second);
            std::filesystem::create_directory(second);
        } else {
            std::filesystem::remove(files.pathFor(second));
        }
        EXPECT_FALSE(files.commit(error)) << fault;
        EXPECT_NE(error.find("cannot replace " + second), std::string::npos) << error;
        EXPECT_EQ(readText(first), "earlier first\n") << fault;
        EXPECT_FALSE(std::filesystem::exists(fresh)) << fault;
#if !defined(_WIN32)
        if (fault == TemporaryRemoved) {
            EXPECT_EQ(readText(second), "earlier second\n");
            // Found before any content went anywhere.
            char got[16];
            EXPECT_LT(::read(reader, got, sizeof got), 1) << "the FIFO got content";
        }
        ::close(reader);
        std::filesystem::remove(fifo);
#endif
        EXPECT_EQ(entries(), 2u) << fault; // nothing left beside them
    }
}

TEST_F(Outputs, ACommitReplacesEveryTarget) {
    const auto first = path("first.csv"), fresh = path("fresh.txt");
    write(first, "earlier\n");
    app::OutputSet files;
    files.add("--csv", first);
    files.add("--trace-file", fresh);
    std::string error;
    ASSERT_TRUE(files.create(app::uniqueToken(), error)) << error;
    write(files.pathFor(first), "new first\n");
    write(files.pathFor(fresh), "new fresh\n");
    ASSERT_TRUE(files.commit(error)) << error;
    EXPECT_EQ(readText(first), "new first\n");
    EXPECT_EQ(readText(fresh), "new fresh\n");
    EXPECT_EQ(entries(), 2u);
}

// Any name the file system takes, whatever the temporary name adds.
TEST_F(Outputs, ALongestNameWorks) {
    const auto csv = path(std::string(250, 'n') + ".csv");
    ASSERT_EQ(render({"--samples", "3", "--csv", csv}), 0);
    EXPECT_EQ(app_tests::readCsv(csv).rows.size(), 3u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Outputs, AnInputIsNoOutput) {
    const auto events = path("events.txt"), values = path("values.txt");
    write(events, "1 Q static 0\n");
    write(values, "0.5\n");
    const std::vector<std::vector<std::string>> cases = {
        {"--events", events, "--csv", events},
        {"--events", events, "--trace-file", folder.string() + "/./events.txt"},
        {"--input", "Cutoff=" + values, "--csv", values},
    };
    for (const auto& args : cases) {
        std::vector<std::string> all = {"--samples", "3"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_EQ(render(all), 2) << args[0] << " " << args[3];
        EXPECT_EQ(readText(events), "1 Q static 0\n");
        EXPECT_EQ(readText(values), "0.5\n");
        EXPECT_EQ(entries(), 2u);
    }
}

#if defined(_WIN32)

// An interrupt's cleanup removes a temporary file while the stream that
// writes it is still open, as the console-control handler finds it.
TEST_F(Outputs, TheInterruptCleanupRemovesATemporaryBeingWritten) {
    const auto csv = path("out.csv");
    app::OutputSet files;
    files.add("--csv", csv);
    std::string error;
    ASSERT_TRUE(files.create(app::uniqueToken(), error)) << error;
    std::FILE* stream = files.openStream(csv, error);
    ASSERT_NE(stream, nullptr) << error;
    std::fputs("written\n", stream);
    std::fflush(stream);
    offline::removeTemporariesNow();
    std::fclose(stream);
    EXPECT_EQ(entries(), 0u);
}

// NUL is the null device in every folder: written to, never a file.
TEST_F(Outputs, TheNullDeviceIsWrittenDirectly) {
    std::filesystem::current_path(folder);
    for (const char* name : {"NUL", "nul.csv"}) {
        EXPECT_EQ(render({"--samples", "3", "--csv", name}), 0) << name;
        EXPECT_EQ(entries(), 0u) << name;
    }
    std::filesystem::current_path(folder.parent_path());
}

#else

// A FIFO gets the whole CSV, one end of file, and stays a FIFO. The reader
// is open before the run; what is written fits the FIFO's buffer.
TEST_F(Outputs, AFifoIsWrittenAndStaysAFifo) {
    const auto fifo = path("fifo"), csv = path("plain.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(render({"--samples", "100", "--csv", fifo, "--trace-file", path("trace.txt")}), 0);
    std::string seen;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(n));
    ::close(reader);
    ASSERT_EQ(render({"--samples", "100", "--csv", csv}), 0);
    EXPECT_EQ(seen, readText(csv));
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Copies of /dev/null and /dev/full, and a link into /proc/self/fd as
// /dev/stdout is: each stays what it is. (Never the real ones: a fault here
// would replace them for the whole machine.)
TEST_F(Outputs, DevicesAndDescriptorLinksAreWrittenDirectly) {
    const auto null = path("null"), full = path("full"), standard = path("stdout");
    if (::mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
        ::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "no permission to make device nodes";
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(pipe[1]), standard);
    std::string seen;
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(pipe[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(render({"--samples", "4", "--csv", null}), 0);
    EXPECT_EQ(render({"--samples", "4", "--csv", standard}), 0);
    ::close(pipe[1]);
    reader.join();
    ::close(pipe[0]);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 5) << seen;
    // A full device: the write error and its reason, and nothing else changed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(render({"--samples", "4000", "--csv", full}), 1);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("cannot write " + full + ": No space left on device"), std::string::npos) << message;
    EXPECT_EQ(message.find("the module"), std::string::npos) << message;
    struct stat info {};
    for (const auto& device : {null, full}) {
        ASSERT_EQ(::lstat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << device;
    }
    ASSERT_EQ(::lstat(standard.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(entries(), 3u);
}

// The link stays a link; the file it leads to gets the content.
TEST_F(Outputs, ALinkedTargetIsReplacedWhereItLeads) {
    const auto real = path("real.csv"), link = path("link.csv");
    write(real, "earlier\n");
    std::filesystem::create_symlink(real, link);
    ASSERT_EQ(render({"--samples", "2", "--csv", link}), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(app_tests::readCsv(real).rows.size(), 2u);
}

// A target that cannot be replaced (chattr +i) is known before the first
// rename: every other target keeps its earlier content, whichever output it
// is.
TEST_F(Outputs, AnImmutableTargetLeavesEveryFileAsItWas) {
    const auto csv = path("kept.csv"), trace = path("kept.txt");
    for (const auto& immutable : {csv, trace}) {
        write(csv, "earlier\n");
        write(trace, "earlier trace\n");
        const int fd = ::open(immutable.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int flags = 0;
        const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, true) &&
                         ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (!set) {
            ::close(fd);
            GTEST_SKIP() << "this file system or user cannot make a file immutable";
        }
        testing::internal::CaptureStderr();
        const int code = render({"--samples", "10", "--trace-file", trace, "--csv", csv});
        const std::string message = testing::internal::GetCapturedStderr();
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
        EXPECT_EQ(code, 1);
        EXPECT_NE(message.find("cannot replace " + immutable + ": Operation not permitted"), std::string::npos)
            << message;
        EXPECT_EQ(readText(csv), "earlier\n") << immutable;
        EXPECT_EQ(readText(trace), "earlier trace\n") << immutable;
        EXPECT_EQ(entries(), 2u) << immutable;
    }
}

#endif

} // namespace
