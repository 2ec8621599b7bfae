/*
 * Checks that WriteAllBytes sends two strings as a single write and, when a fault cuts it short,
 * returns the fault's errno and keeps only the bytes before the cut. Each case truncates the same
 * file, records its writes while a recorder is in scope and, when a cut is set, installs a fault
 * around the call.
 */
#include "download/DurableFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "TempFolder.h"
#include "TestFiles.h"

using namespace varnock;
using download::ScopedWriteFault;
using download::ScopedWriteRecorder;
using download::WriteAllBytes;
using testsupport::ReadFile;

namespace {

// A write of two pieces puts the first then the second in one write, and a disk that fills
// part-way keeps exactly the bytes before the cut, in whichever piece the cut falls.
TEST(DurableFileTest, TwoPiecesGoOutInOrderAndACutKeepsWhatFits) {
    const std::string first = "0123456789";
    const std::string second = "abcdefghijklmnopqrstuvwxyz";
    const std::string whole = first + second;
    struct Case {
        std::string what;
        std::string first;
        std::string second;
        int cutAfter;  // -1: no cut
    };
    // Cuts count from the start of first+second: 4 falls in the 10-byte first piece, and 17 is
    // seven bytes into the second.
    const Case cases[] = {
        {"no cut", first, second, -1},
        {"cut before anything", first, second, 0},
        {"cut inside the first piece", first, second, 4},
        {"cut at the end of the first piece", first, second, 10},
        {"cut inside the second piece", first, second, 17},
        {"empty first piece", "", whole, -1},
        {"empty second piece", whole, "", 20},
    };
    testsupport::TempFolder folder;
    for (const Case& c : cases) {
        const std::string path = folder.File("out.bin");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << c.what;
        int error = 0;
        std::vector<std::size_t> sizes;
        {
            const ScopedWriteRecorder writes("out.bin");
            if (c.cutAfter >= 0) {
                // The fault exists only for this one call, so no later case inherits it.
                const ScopedWriteFault full("out.bin", c.cutAfter, ENOSPC);
                error = WriteAllBytes(fd, c.first, c.second);
            } else {
                error = WriteAllBytes(fd, c.first, c.second);
            }
            sizes = writes.Sizes();
        }
        ::close(fd);
        const std::string expected = c.first + c.second;
        if (c.cutAfter >= 0) {
            EXPECT_EQ(error, ENOSPC) << c.what;
            // With cutAfter 17 the file must hold the ten digits followed by abcdefg.
            EXPECT_EQ(ReadFile(path), expected.substr(0, static_cast<std::size_t>(c.cutAfter)))
                << c.what;
        } else {
            EXPECT_EQ(error, 0) << c.what;
            EXPECT_EQ(ReadFile(path), expected) << c.what;
            // One recorded size equal to the total shows that the two pieces went out in one
            // write.
            EXPECT_EQ(sizes, std::vector<std::size_t>{expected.size()}) << c.what;
        }
    }
}

}  // namespace
