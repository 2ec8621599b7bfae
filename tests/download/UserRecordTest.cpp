/*
 * Tests the per-uploader record in config.ini. AccessUserRecord reads or writes one section keyed
 * by UID with a JSON Data value, and LoadUserRecords reads every section in file order.
 * WriteLastRun and ReadLastRun keep a LastRun value beside Data in the same section. Reads fill a
 * UserRecord even when the file, the section or its JSON is missing or damaged. Writes merge into
 * the JSON already there, so members they do not own survive.
 */
#include "download/UserRecord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TempFolder.h"
#include "TestFiles.h"
#include "download/IniFile.h"

namespace varnock::download {
namespace {

using testsupport::ReadFile;

// The first member is "ignored" because the written section and the record read back take the UID
// from AccessUserRecord's argument. The last member, islast, stays empty.
UserRecord Record(std::string nickname, std::string created, std::string cid) {
    return {"ignored", std::move(nickname), std::move(created), std::move(cid), ""};
}

TEST(UserRecordTest, ANewUserGetsASectionWithTheFourMembersInOrder) {
    testsupport::TempFolder folder;
    UserRecord read{"x", "x", "x", "x", "x"};
    // A missing config.ini is no error: the read returns true and leaves every member but the UID
    // empty.
    EXPECT_TRUE(AccessUserRecord(folder.Path(), "20045", false, read));
    EXPECT_EQ(read, (UserRecord{"20045", "", "", "", ""}));

    UserRecord record = Record("\xB2\xE2\xCA\xD4", "2020-09-13 20:26:40", "4501");
    // The trailing slash on the folder is accepted. The section is written with CRLF line ends and
    // the four members in the order nickname, l_created, l_cid, islast, with the nickname's bytes
    // kept as given.
    ASSERT_TRUE(AccessUserRecord(folder.Path() + "/", "20045", true, record));
    EXPECT_EQ(ReadFile(folder.File("config.ini")),
              "[20045]\r\nData={\"nickname\":\"\xB2\xE2\xCA\xD4\",\"l_created\":\"2020-09-13 "
              "20:26:40\",\"l_cid\":\"4501\",\"islast\":\"\"}\r\n");
    ASSERT_TRUE(AccessUserRecord(folder.Path(), "20045", false, read));
    EXPECT_EQ(read, (UserRecord{"20045", "\xB2\xE2\xCA\xD4", "2020-09-13 20:26:40", "4501", ""}));
}

TEST(UserRecordTest, RewritingKeepsOtherMembersAndOtherUsers) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("config.ini",
                                 "[1]\r\nData={\"extra\":\"keep\",\"l_cid\":\"9\",\"nickname\":"
                                 "\"old\"}\r\n[2]\r\nData={}\r\n"));
    UserRecord record = Record("new", "t", "10");
    ASSERT_TRUE(AccessUserRecord(folder.Path(), "1", true, record));
    // Members already present keep their place and take the new values, and the new ones are
    // appended after them. The unrelated extra member and section [2] are left as they were.
    EXPECT_EQ(ReadFile(folder.File("config.ini")),
              "[1]\r\nData={\"extra\":\"keep\",\"l_cid\":\"10\",\"nickname\":\"new\","
              "\"l_created\":\"t\",\"islast\":\"\"}\r\n[2]\r\nData={}\r\n");
}

struct DamagedCase {
    const char* name;
    std::string stored;
};

TEST(UserRecordTest, ADamagedRecordReadsAsItsUidAndHealsAtTheNextWrite) {
    const DamagedCase cases[] = {
        {"bare word", "word"},
        {"not an object", "[1,2]"},
        {"cut by the read buffer",
         "{\"nickname\":\"" + std::string(IniFile::kReadBuffer, 'n') + "\"}"},
    };
    for (const auto& c : cases) {
        testsupport::TempFolder folder;
        ASSERT_TRUE(IniFile(folder.File("config.ini")).WriteString("7", "Data", c.stored));
        UserRecord read{"x", "x", "x", "x", "x"};
        // A damaged Data makes the read return false, yet it still hands back the UID with empty
        // members.
        EXPECT_FALSE(AccessUserRecord(folder.Path(), "7", false, read)) << c.name;
        EXPECT_EQ(read, (UserRecord{"7", "", "", "", ""})) << c.name;

        UserRecord record = Record("n", "t", "c");
        // Writing replaces the damaged value with a fresh object, after which the read succeeds
        // again.
        EXPECT_TRUE(AccessUserRecord(folder.Path(), "7", true, record)) << c.name;
        EXPECT_TRUE(AccessUserRecord(folder.Path(), "7", false, read)) << c.name;
        EXPECT_EQ(read, (UserRecord{"7", "n", "t", "c", ""})) << c.name;
    }
}

TEST(UserRecordTest, LoadsEveryUserInFileOrder) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile("config.ini",
                                 "[3]\r\nData={\"nickname\":\"c\"}\r\n[1]\r\nData=broken\r\n"
                                 "[2]\r\nOther=1\r\n"));
    // Section [1] has a broken Data and [2] has none at all; both still appear with empty members,
    // in the file's order 3, 1, 2.
    EXPECT_EQ(LoadUserRecords(folder.Path()),
              (std::vector<UserRecord>{
                  {"3", "c", "", "", ""}, {"1", "", "", "", ""}, {"2", "", "", "", ""}}));
    // A folder without config.ini has no records.
    testsupport::TempFolder empty;
    EXPECT_TRUE(LoadUserRecords(empty.Path()).empty());
}

// The last run sits beside the record: the record reads as before, an uploader never recorded
// gets no section, and a value edited into something else reads as none.
TEST(UserRecordTest, TheLastRunIsKeptBesideTheRecord) {
    testsupport::TempFolder folder;
    // With no record section to stand beside, the write fails and creates nothing.
    EXPECT_FALSE(WriteLastRun(folder.Path(), "7", {1700000000, 3}));
    EXPECT_TRUE(LoadUserRecords(folder.Path()).empty());

    UserRecord record = Record("n", "t", "c");
    ASSERT_TRUE(AccessUserRecord(folder.Path(), "7", true, record));
    EXPECT_EQ(ReadLastRun(folder.Path(), "7"), std::nullopt);
    ASSERT_TRUE(WriteLastRun(folder.Path(), "7", {1700000000, 3}));
    // The second write replaces the first, and a count of zero new videos is kept as it is.
    ASSERT_TRUE(WriteLastRun(folder.Path(), "7", {1700000100, 0}));
    EXPECT_EQ(ReadLastRun(folder.Path(), "7"), (LastRun{1700000100, 0}));
    EXPECT_EQ(LoadUserRecords(folder.Path()), (std::vector<UserRecord>{{"7", "n", "t", "c", ""}}));

    // The texts are a time alone, a time that is no number, a negative count, a third field, and
    // an empty value. Each lacks the time,count form with a count of zero or more, so each reads
    // as none.
    for (const char* stored : {"1700000100", "x,3", "1700000100,-1", "1700000100,3,4", ""}) {
        ASSERT_TRUE(IniFile(folder.File("config.ini")).WriteString("7", "LastRun", stored));
        EXPECT_EQ(ReadLastRun(folder.Path(), "7"), std::nullopt) << stored;
    }
}

TEST(UserRecordTest, AFolderThatCannotBeWrittenFailsTheWrite) {
    UserRecord record = Record("n", "t", "c");
    // The folder does not exist, so config.ini cannot be written and the call returns false.
    EXPECT_FALSE(AccessUserRecord("/nonexistent-folder/of/varnock", "1", true, record));
}

}  // namespace
}  // namespace varnock::download
