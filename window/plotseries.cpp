/*
 * Keeps timed values in a deque ordered by time and folds them into pixel columns on request.
 * append holds the order by refusing older points, then drops what is past the kept time; a gap
 * goes the same way as a point with the value NaN. Because of that order, columns() can find its
 * start by binary search and stop at the first point past the end.
 */
#include "plotseries.h"

#include <algorithm>
#include <cmath>
#include <limits>

void PlotSeries::append(qint64 ms, double value)
{
    if (!m_points.empty() && ms < m_points.back().ms)
        return;
    m_points.push_back({ms, value});
    dropOld();
}

void PlotSeries::appendGap(qint64 ms)
{
    append(ms, std::numeric_limits<double>::quiet_NaN());
}

bool PlotSeries::hasValue() const
{
    return std::any_of(m_points.rbegin(), m_points.rend(),
                       [](const Point &p) { return !std::isnan(p.value); });
}

double PlotSeries::lastValue() const
{
    for (auto it = m_points.rbegin(); it != m_points.rend(); ++it) {
        if (!std::isnan(it->value))
            return it->value;
    }
    return 0;
}

void PlotSeries::dropOld()
{
    // Needs a point, which append has just added. Age counts from the newest point, not from the
    // clock, so a series that gets nothing new loses nothing.
    const qint64 oldest = m_points.back().ms - keptMs;
    while (!m_points.empty() && m_points.front().ms < oldest)
        m_points.pop_front();
}

QVector<PlotSeries::Column> PlotSeries::columns(qint64 fromMs, qint64 toMs, int width) const
{
    QVector<Column> result(std::max(width, 0));
    if (width <= 0 || toMs <= fromMs)
        return result;
    const auto byTime = [](const Point &p, qint64 ms) { return p.ms < ms; };
    auto it = std::lower_bound(m_points.begin(), m_points.end(), fromMs, byTime);
    // A gap just before the span still separates its first points from what came before.
    bool gapPending = it != m_points.begin() && std::isnan(std::prev(it)->value);
    const qint64 span = toMs - fromMs;
    for (; it != m_points.end() && it->ms < toMs; ++it) {
        if (std::isnan(it->value)) {
            gapPending = true;
            continue;
        }
        // With a span of 1000 ms and 100 columns, a point 995 ms in lands in 99500 / 1000 = 99.
        // Times below toMs keep x below width.
        const int x = int((it->ms - fromMs) * width / span);
        Column &column = result[x];
        if (column.count == 0) {
            column.first = column.min = column.max = it->value;
            column.gapBefore = gapPending;
        } else {
            column.min = std::min(column.min, it->value);
            column.max = std::max(column.max, it->value);
        }
        column.last = it->value;
        ++column.count;
        // A gap shorter than a column cannot be seen: the column's bar spans it.
        gapPending = false;
    }
    return result;
}
