// The interrupt cleanup's table: it removes the files still held, and only those.
#include "host/temporary_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(TemporaryFiles, TheCleanupRemovesOnlyTheFilesStillHeld) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "mh-temporary-files-test";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string first = (folder / "first.part").string(), second = (folder / "second.part").string();
    std::ofstream(first) << "first";
    std::ofstream(second) << "second";
    ASSERT_TRUE(offline::registerTemporary(first));
    ASSERT_TRUE(offline::registerTemporary(second));
    // The second was renamed into place; the first is still being written.
    offline::forgetTemporary(second);
    offline::removeTemporariesNow();
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    offline::forgetTemporary(first);
    std::filesystem::remove_all(folder);
}

} // namespace
