#pragma once

#include <QSortFilterProxyModel>

#include "app/logic/TimeText.h"

namespace varnock::app {

class VideoListModel;

// What the video list shows of the model: sorted by the column the user clicked and narrowed to
// the titles that hold the search text. Only the view goes through it; the download run and
// every handler address rows by their position in the model, which sorting never changes.
// Durations, play counts, publish times and qualities sort by their value, not their text; a
// hidden play count sorts below 0.
//
// Threading: window thread.
class VideoListProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    VideoListProxy(VideoListModel* model, ClockStyle clock, QObject* parent = nullptr);

    // The model's row of a view row, and back; -1 when there is none.
    int SourceRow(int viewRow) const;
    int ViewRow(int sourceRow) const;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    VideoListModel* m_model;
    ClockStyle m_clock;
};

}  // namespace varnock::app
