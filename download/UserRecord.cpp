/*
 * Stores per-uploader data in the data folder's config.ini through IniFile. Each uploader's
 * section holds a JSON object under "Data" and a "time,count" pair under "LastRun". Every call
 * opens the file anew, so nothing is kept between calls. LoadUserRecords walks the section names
 * and reads each one through AccessUserRecord, while WriteLastRun writes only where a "Data" value
 * already exists.
 */
#include "download/UserRecord.h"

#include <charconv>

#include "datautil/JsonDocument.h"
#include "download/IniFile.h"

namespace varnock::download {

namespace {

constexpr std::string_view kKey = "Data";
constexpr std::string_view kLastRunKey = "LastRun";

template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
    // The whole text must be consumed and the value must not be negative. "12x", "-3", "" and a
    // number too large for Number all give false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// The stored value as an object; false (and an empty object) when it is not one.
bool ParseRecord(const IniFile& file, std::string_view uid, datautil::JsonDocument& document) {
    document.Initialise();
    // The "{}" default makes a missing key parse as an empty object, so reading an absent record
    // returns true.
    if (document.Parse(file.ReadString(uid, kKey, "{}")) &&
        document.TypeOf() == datautil::JsonType::Object) {
        return true;
    }
    // Initialising again drops whatever a failed or non-object parse left behind.
    document.Initialise();
    return false;
}

}  // namespace

std::string UserRecordFile(std::string_view dataDir) {
    std::string path(dataDir);
    if (!path.empty() && path.back() != '/') {
        path.push_back('/');
    }
    return path + "config.ini";
}

bool AccessUserRecord(std::string_view dataDir, std::string_view uid, bool write,
                      UserRecord& record, int* writeError) {
    IniFile file(UserRecordFile(dataDir));
    datautil::JsonDocument document;
    const bool parsed = ParseRecord(file, uid, document);
    if (write) {
        // SetValue may rewrite its argument, so it gets copies.
        for (auto [name, value] :
             {std::pair{"nickname", record.nickname}, std::pair{"l_created", record.l_created},
              std::pair{"l_cid", record.l_cid}, std::pair{"islast", record.islast}}) {
            // Members go in by name, either into the parsed object or into the empty one that
            // ParseRecord left when parsing failed.
            document.SetValue(name, value);
        }
        return file.WriteString(uid, kKey, document.ToText(), writeError);
    }
    // The uid comes from the argument, never from the stored value.
    record.uid.assign(uid);
    record.nickname = document.GetText("nickname");
    record.l_created = document.GetText("l_created");
    record.l_cid = document.GetText("l_cid");
    record.islast = document.GetText("islast");
    return parsed;
}

std::vector<UserRecord> LoadUserRecords(std::string_view dataDir) {
    std::vector<UserRecord> records;
    for (const std::string& uid : IniFile(UserRecordFile(dataDir)).SectionNames()) {
        UserRecord record;
        // The result is ignored, so a damaged record is still listed, with its uid and empty
        // members.
        AccessUserRecord(dataDir, uid, false, record);
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<LastRun> ReadLastRun(std::string_view dataDir, std::string_view uid) {
    const IniFile file(UserRecordFile(dataDir));
    const std::string value = file.ReadString(uid, kLastRunKey);
    // "120,3" gives time 120 and newVideos 3. A value without a comma, or with either side
    // unreadable, gives nothing.
    const std::size_t comma = value.find(',');
    LastRun run;
    if (comma == std::string::npos ||
        !ReadNumber(std::string_view(value).substr(0, comma), run.time) ||
        !ReadNumber(std::string_view(value).substr(comma + 1), run.newVideos)) {
        return std::nullopt;
    }
    return run;
}

bool WriteLastRun(std::string_view dataDir, std::string_view uid, const LastRun& run) {
    IniFile file(UserRecordFile(dataDir));
    // An empty "Data" value is taken to mean the uploader's record was never written.
    if (file.ReadString(uid, kKey).empty()) {
        return false;
    }
    return file.WriteString(uid, kLastRunKey,
                            std::to_string(run.time) + "," + std::to_string(run.newVideos));
}

}  // namespace varnock::download
