// The plots' series and their folding into pixel columns: what a column keeps (first, last, smallest and
// largest value), where the line breaks (a gap), what falls outside the span, and the day kept.
#include "plotseries.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {

constexpr double gap = std::numeric_limits<double>::quiet_NaN();

struct Sample
{
    qint64 ms;
    double value;
};

// A column as the cases write it: "." empty; "count:first/min/max/last", "|" before it when the line breaks.
QString describe(const PlotSeries::Column &column)
{
    if (column.count == 0)
        return column.gapBefore ? QStringLiteral("?") : QStringLiteral(".");
    return QStringLiteral("%1%2:%3/%4/%5/%6")
        .arg(column.gapBefore ? QStringLiteral("|") : QString())
        .arg(column.count)
        .arg(column.first)
        .arg(column.min)
        .arg(column.max)
        .arg(column.last);
}

} // namespace

Q_DECLARE_METATYPE(QList<Sample>)

class TestPlotSeries : public QObject
{
    Q_OBJECT

private slots:
    void columns_data()
    {
        QTest::addColumn<QList<Sample>>("samples");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("empty") << QList<Sample>{} << qint64(0) << qint64(400) << 4
                               << QStringList{".", ".", ".", "."};
        QTest::newRow("no width") << QList<Sample>{{10, 1}} << qint64(0) << qint64(400) << 0 << QStringList{};
        QTest::newRow("no span") << QList<Sample>{{10, 1}} << qint64(400) << qint64(400) << 2
                                 << QStringList{".", "."};
        QTest::newRow("one point") << QList<Sample>{{150, 7}} << qint64(0) << qint64(400) << 4
                                   << QStringList{".", "1:7/7/7/7", ".", "."};
        // The span holds its start, not its end; points outside it are not drawn.
        QTest::newRow("span edges") << QList<Sample>{{-1, 1}, {0, 2}, {399, 3}, {400, 4}} << qint64(0)
                                    << qint64(400) << 4 << QStringList{"1:2/2/2/2", ".", ".", "1:3/3/3/3"};
        QTest::newRow("many per column keep min and max")
            << QList<Sample>{{0, 5}, {10, 9}, {20, -3}, {30, 4}, {100, 1}, {150, 2}, {199, 0}} << qint64(0)
            << qint64(200) << 2 << QStringList{"4:5/-3/9/4", "3:1/0/2/0"};
        QTest::newRow("gap between columns")
            << QList<Sample>{{10, 1}, {120, gap}, {250, 2}, {350, 3}} << qint64(0) << qint64(400) << 4
            << QStringList{"1:1/1/1/1", ".", "|1:2/2/2/2", "1:3/3/3/3"};
        QTest::newRow("gap in an empty column")
            << QList<Sample>{{10, 1}, {110, gap}, {120, gap}, {150, 2}} << qint64(0) << qint64(400) << 4
            << QStringList{"1:1/1/1/1", "|1:2/2/2/2", ".", "."};
        // Shorter than a column: its bar spans the gap, and the next column is joined again.
        QTest::newRow("gap within a column")
            << QList<Sample>{{110, 1}, {120, gap}, {150, 2}, {250, 3}} << qint64(0) << qint64(400) << 4
            << QStringList{".", "2:1/1/2/2", "1:3/3/3/3", "."};
        QTest::newRow("gap before the span") << QList<Sample>{{-50, 1}, {-20, gap}, {150, 2}} << qint64(0)
                                             << qint64(400) << 4 << QStringList{".", "|1:2/2/2/2", ".", "."};
        QTest::newRow("gap at the end draws nothing")
            << QList<Sample>{{10, 1}, {390, gap}} << qint64(0) << qint64(400) << 4
            << QStringList{"1:1/1/1/1", ".", ".", "."};
        QTest::newRow("older point dropped")
            << QList<Sample>{{200, 1}, {100, 2}, {300, 3}} << qint64(0) << qint64(400) << 4
            << QStringList{".", ".", "1:1/1/1/1", "1:3/3/3/3"};
    }

    void columns()
    {
        QFETCH(QList<Sample>, samples);
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(int, width);
        QFETCH(QStringList, expected);
        PlotSeries series;
        for (const Sample &sample : samples) {
            if (std::isnan(sample.value))
                series.appendGap(sample.ms);
            else
                series.append(sample.ms, sample.value);
        }
        QStringList described;
        for (const PlotSeries::Column &column : series.columns(from, to, width))
            described << describe(column);
        QCOMPARE(described, expected);
    }

    // A day of telegrams a second folded into a plot's width: every point lands in one column, each column
    // keeps the extremes of its points, and a day and a half keeps only the last day.
    void aDayOfTelegrams()
    {
        const qint64 start = 1'700'000'000'000;
        const int seconds = 36 * 3600;
        PlotSeries series;
        for (int i = 0; i < seconds; ++i)
            series.append(start + i * 1000LL, std::sin(i / 500.0) * 10 + (i % 7));
        QCOMPARE(int(series.points().size()), 24 * 3600 + 1);
        const qint64 from = start + (seconds - 24 * 3600) * 1000LL;
        const qint64 to = start + seconds * 1000LL;
        const int width = 1150;
        const QVector<PlotSeries::Column> columns = series.columns(from, to, width);
        QCOMPARE(columns.size(), width);
        QVector<double> low(width, 1e9);
        QVector<double> high(width, -1e9);
        QVector<int> count(width, 0);
        for (const PlotSeries::Point &point : series.points()) {
            if (point.ms < from)
                continue;
            const int x = int((point.ms - from) * width / (to - from));
            low[x] = std::min(low[x], point.value);
            high[x] = std::max(high[x], point.value);
            ++count[x];
        }
        int total = 0;
        for (int x = 0; x < width; ++x) {
            QCOMPARE(columns.at(x).count, count.at(x));
            QVERIFY(count.at(x) > 0);
            QCOMPARE(columns.at(x).min, low.at(x));
            QCOMPARE(columns.at(x).max, high.at(x));
            QVERIFY(!columns.at(x).gapBefore);
            total += columns.at(x).count;
        }
        QCOMPARE(total, 24 * 3600);
        QCOMPARE(series.lastValue(), series.points().back().value);
    }

    void lastValueSkipsGaps()
    {
        PlotSeries series;
        QVERIFY(!series.hasValue());
        series.append(10, 4.5);
        series.appendGap(20);
        QVERIFY(series.hasValue());
        QCOMPARE(series.lastValue(), 4.5);
    }
};

QTEST_GUILESS_MAIN(TestPlotSeries)

#include "tst_plotseries.moc"
