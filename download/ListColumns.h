#pragma once

#include <array>

namespace varnock::download {

// The video list's columns, left to right: what the window shows, what a run is given from, and
// which cells a run writes.
enum ListColumn : int {
    kIdColumn,  // the row's number in the list, from 1
    kTitleColumn,
    kLengthColumn,
    kPlaysColumn,
    kCreatedColumn,
    kBvidColumn,
    kCidColumn,
    kQualityColumn,
    kStateColumn,    // written by the run
    kAddressColumn,  // the play address; a run writes a fresh one
};
inline constexpr int kListColumns = 10;

// Their titles, UTF-8.
inline constexpr std::array<const char*, kListColumns> kListColumnTitles = {
    "ID", "标题", "时长", "播放量", "发布时间", "bvid", "cid", "清晰度", "状态", "下载地址"};

}  // namespace varnock::download
