#pragma once

#include <string>
#include <vector>

#include "download/Archive.h"

namespace varnock::download {

// What naming needs of a listed row. Program text.
struct ListedVideo {
    std::string title;  // as listed (already sanitized)
    std::string bvid;
};

// The file name (UTF-8, ".mp4" included, room left for the temporary suffix) of every row, in
// list order. A title that is unique in the list keeps the plain name of VideoFileName; an empty
// title uses the video id. Rows of different videos never share a name: when a later row's
// name is taken by an earlier row of another video, the later row's name gets " [bvid]" before
// ".mp4". Earlier rows never change name as rows are appended, so a file already on disk keeps
// its name as more pages are listed. Rows of the same video share their name.
std::vector<std::string> VideoFileNames(const std::vector<ListedVideo>& rows);

// The same, consulting the uploader's archive (ArchivedFilesPresent): an archived video keeps
// the file it was saved under, whatever its title is now, and no other row may take that name.
std::vector<std::string> VideoFileNames(const std::vector<ListedVideo>& rows,
                                        const ArchivedNames& archived);

}  // namespace varnock::download
