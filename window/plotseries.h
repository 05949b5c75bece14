#pragma once

#include <QVector>

#include <deque>

// One measured quantity over time for a plot: points in the order they came, a gap where the adapter was
// away, the last 24 hours kept. Drawing goes through columns(), which folds the points of one pixel column
// into their minimum and maximum, so that a day of telegrams costs a drawing no more than an hour.
class PlotSeries
{
public:
    static constexpr qint64 keptMs = 24LL * 60 * 60 * 1000;

    struct Point
    {
        qint64 ms;    // since the epoch
        double value; // NaN: a gap starts here
    };

    // What falls into one pixel column: nothing (count 0), or the first, last, smallest and largest value.
    // gapBefore: the line from the column before must not be drawn (the adapter was away in between).
    struct Column
    {
        int count = 0;
        bool gapBefore = false;
        double first = 0;
        double last = 0;
        double min = 0;
        double max = 0;
    };

    // Points at or before the newest one are taken; an older one is dropped (a clock set back).
    void append(qint64 ms, double value);
    // The line breaks at `ms`: the adapter went.
    void appendGap(qint64 ms);
    void clear() { m_points.clear(); }

    bool hasValue() const;
    double lastValue() const; // of the newest point that is not a gap; 0 without one
    const std::deque<Point> &points() const { return m_points; }

    // The span [fromMs, toMs) cut into `width` columns of equal time. A gap marks the column of the first
    // point after it, unless that column already holds points from before the gap.
    QVector<Column> columns(qint64 fromMs, qint64 toMs, int width) const;

private:
    void dropOld();

    std::deque<Point> m_points;
};
