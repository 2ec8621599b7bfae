#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::download {

// What the program remembers of one uploader it downloaded from: the first checked video of the
// first run after the uploader was looked up. Texts are program text.
struct UserRecord {
    std::string uid;
    std::string nickname;
    std::string l_created;
    std::string l_cid;
    std::string islast;

    bool operator==(const UserRecord&) const = default;
};

// dataDir + "config.ini"; dataDir is UTF-8, with or without its trailing "/".
std::string UserRecordFile(std::string_view dataDir);

// Reads or writes the record of uid in the data folder's "config.ini": section uid, key "Data",
// the value a JSON object with the members nickname, l_created, l_cid and islast.
//
// Read: true with record filled (uid from the argument, absent members empty) when the stored
// value is a JSON object or missing; false when it is there and does not parse, and then record
// holds the uid and four empty members, so a list of users can still show the user.
// Write: merges the four members into the stored object (keeping its other members and their
// order) and writes it back; a stored value that does not parse is replaced by a fresh object,
// so a damaged record heals at the next run. record.uid is not consulted. False when the file
// cannot be written; writeError, when given, then holds the errno of the write.
//
// Threading: any thread; writers are serialised by the file's lock.
bool AccessUserRecord(std::string_view dataDir, std::string_view uid, bool write,
                      UserRecord& record, int* writeError = nullptr);

// Every user of "config.ini" in file order, each read as AccessUserRecord reads it (a damaged
// record gives its uid and empty members). For the users tab.
std::vector<UserRecord> LoadUserRecords(std::string_view dataDir);

// When an update of the uploader last ran to its end and how many videos it found that were not
// on disk yet. Kept beside the record in the uploader's section, key "LastRun", value
// "<seconds since the epoch>,<count>" (one key, so that one write changes both), so that the
// record's own value stays as older versions wrote it.
struct LastRun {
    std::int64_t time = 0;
    int newVideos = 0;

    bool operator==(const LastRun&) const = default;
};

// Nothing when the section has no readable value.
std::optional<LastRun> ReadLastRun(std::string_view dataDir, std::string_view uid);
// Writes only into a section the uploader's record made: a run that never recorded the uploader
// leaves no half section for the users tab to list. False when there is none or it cannot be
// written.
bool WriteLastRun(std::string_view dataDir, std::string_view uid, const LastRun& run);

}  // namespace varnock::download
