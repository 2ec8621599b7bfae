/*
 * Sorts and filters the video list for the view. Filtering matches the title column
 * case-insensitively. lessThan reads each cell's program text through the model's CellText and
 * compares the ordinal, duration, play-count, publish-time and quality columns by their values;
 * the other columns fall back to the base class's locale-aware text comparison. Rows are mapped
 * between view and model positions through SourceRow and ViewRow.
 */
#include "app/VideoListProxy.h"

#include "app/VideoListModel.h"
#include "app/logic/Filters.h"
#include "app/logic/NumberText.h"

namespace varnock::app {

namespace {

// Model column positions; kQuality has no case of its own in the value lambda and takes its
// leading number in the default branch.
enum Column { kOrdinal = 0, kTitle = 1, kDuration = 2, kPlays = 3, kPublished = 4, kQuality = 7 };

}  // namespace

VideoListProxy::VideoListProxy(VideoListModel* model, ClockStyle clock, QObject* parent)
    : QSortFilterProxyModel(parent), m_model(model), m_clock(std::move(clock)) {
    setSourceModel(model);
    setFilterKeyColumn(kTitle);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    setSortLocaleAware(true);
    // States change while a run goes; a list sorted by state follows them.
    setDynamicSortFilter(true);
}

int VideoListProxy::SourceRow(int viewRow) const {
    const QModelIndex source = mapToSource(index(viewRow, 0));
    // -1 when the view has no such row.
    return source.isValid() ? source.row() : -1;
}

int VideoListProxy::ViewRow(int sourceRow) const {
    const QModelIndex view = mapFromSource(m_model->index(sourceRow, 0));
    // -1 when the search text filters that model row out.
    return view.isValid() ? view.row() : -1;
}

bool VideoListProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const int column = left.column();
    const std::string a = m_model->CellText(left.row(), column);
    const std::string b = m_model->CellText(right.row(), column);
    auto value = [&](const std::string& text) -> std::int64_t {
        switch (column) {
            case kOrdinal:
                return ReadInteger<std::int64_t>(text);
            case kDuration:
                return DurationToSeconds(text);
            case kPlays:
                // A play count shown as "--" becomes -1, so it sorts below every real count.
                return PlayCountText(text) == "--" ? -1 : ReadInteger<std::int64_t>(text);
            case kPublished:
                return CivilSeconds(TextToDateTime(text, m_clock));
            default:
                // "1080P" and the like: the leading number.
                return ReadInteger<std::int64_t>(text);
        }
    };
    switch (column) {
        case kOrdinal:
        case kDuration:
        case kPlays:
        case kPublished:
        case kQuality:
            if (const std::int64_t x = value(a), y = value(b); x != y) {
                return x < y;
            }
            // Equal values keep the list's order.
            return left.row() < right.row();
        default:
            return QSortFilterProxyModel::lessThan(left, right);
    }
}

}  // namespace varnock::app
