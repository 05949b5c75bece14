/*
 * Draws one PlotSeries as a curve with a time and a value axis, and puts the same data into words
 * for screen readers. The setters store what to show and request a repaint; paintEvent then asks
 * the series for one column per pixel, scales the value axis to their extremes and draws grid,
 * labels, frame and curve in that order. valueText folds the same span into a single column to
 * name its range, and an accessible interface hands that text to assistive tools.
 */
#include "meterplot.h"

#include "plotseries.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>

namespace {

class MeterPlotAccessible : public QAccessibleWidget
{
public:
    explicit MeterPlotAccessible(MeterPlot *plot) : QAccessibleWidget(plot, QAccessible::Chart) {}

    QString text(QAccessible::Text kind) const override
    {
        // Orca reads the description with the name; the value is there for tools that ask for it.
        if (kind == QAccessible::Value || kind == QAccessible::Description)
            return static_cast<MeterPlot *>(widget())->valueText();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *plotAccessible(const QString &className, QObject *object)
{
    // Qt asks with the name of the object's class and then those of its base classes. Null passes
    // the object on to the next factory and in the end to Qt's own.
    if (className == QLatin1String("MeterPlot") && object && object->isWidgetType())
        return new MeterPlotAccessible(static_cast<MeterPlot *>(object));
    return nullptr;
}

// Fixed to German, so values look the same under any system locale: 1234.5 with one decimal reads
// "1.234,5".
const QLocale german(QLocale::German, QLocale::Germany);

// A step for the time axis that leaves room for its labels.
qint64 tickStepMs(qint64 spanMs, int width, int labelWidth)
{
    static const qint64 minute = 60 * 1000;
    static const qint64 steps[] = {minute,      2 * minute,  5 * minute,   10 * minute,  15 * minute,
                                   30 * minute, 60 * minute, 120 * minute, 180 * minute, 360 * minute};
    for (const qint64 step : steps) {
        // A label gets at least twice its width. With one hour on 600 pixels and labels 35 wide, 5
        // minutes give 50 pixels, too few for 70, so the step is 10 minutes with 100.
        if (double(step) / double(spanMs) * width >= 2.0 * labelWidth)
            return step;
    }
    return 720 * minute;
}

} // namespace

MeterPlot::MeterPlot(QWidget *parent) : QWidget(parent)
{
    // The static's initializer runs once per process, so further plots do not install the factory
    // again; the comma expression only supplies the value.
    static const bool factoryInstalled = (QAccessible::installFactory(plotAccessible), true);
    Q_UNUSED(factoryInstalled)
    setFocusPolicy(Qt::StrongFocus);
    // Qt then no longer clears the background, so paintEvent has to fill the whole widget before
    // it may return early.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setBackgroundRole(QPalette::Base);
}

void MeterPlot::setSeries(const PlotSeries *series, const QString &title, const QString &unit, int decimals)
{
    // Null is allowed: the plot then shows grid and frame without a curve, and valueText says that
    // there are no values.
    m_series = series;
    m_title = title;
    m_unit = unit;
    m_decimals = decimals;
    update();
}

void MeterPlot::setSpan(qint64 spanMs, const QString &spanText)
{
    // At least one second, because tick step and tick positions divide by the span.
    m_spanMs = std::max<qint64>(spanMs, 1000);
    m_spanText = spanText;
    update();
    announce();
}

void MeterPlot::setEnd(qint64 endMs)
{
    m_endMs = endMs;
    update();
    announce();
}

void MeterPlot::announce()
{
    if (!QAccessible::isActive())
        return;
    // The event carries no text; the tool fetches it through MeterPlotAccessible::text, which
    // calls valueText.
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

QString MeterPlot::number(double value) const
{
    return german.toString(value, 'f', m_decimals);
}

QString MeterPlot::valueText() const
{
    if (!m_series || !m_series->hasValue())
        return QStringLiteral("noch keine Werte");
    QString text = number(m_series->lastValue()) + QLatin1Char(' ') + m_unit;
    double low = 0;
    double high = 0;
    bool any = false;
    // A single column over the whole span yields its extremes. The end is exclusive there, so 1 ms
    // more takes in a point exactly at the right edge.
    for (const PlotSeries::Column &column : m_series->columns(m_endMs - m_spanMs, m_endMs + 1, 1)) {
        if (column.count > 0) {
            low = column.min;
            high = column.max;
            any = true;
        }
    }
    // The last value comes from the whole series and may be older than the span; the range is then
    // left out.
    if (any)
        text += QStringLiteral("; Bereich %1 bis %2 %3").arg(number(low), number(high), m_unit);
    if (!m_spanText.isEmpty())
        text += QStringLiteral(" in der ") + m_spanText;
    return text;
}

QSize MeterPlot::sizeHint() const
{
    return QSize(600, 180);
}

QSize MeterPlot::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // Once curveArea has taken its margins, 96 pixels of width remain for the curve.
    return QSize(metrics.horizontalAdvance(QStringLiteral("0000000,0000")) + 120, metrics.height() * 6);
}

QRect MeterPlot::curveArea() const
{
    const QFontMetrics metrics = fontMetrics();
    // The left margin holds the value labels, the top one the title, the bottom one the times.
    const int left = metrics.horizontalAdvance(QStringLiteral("0000000,0000")) + 12;
    const int top = metrics.height() + 6;
    const int bottom = metrics.height() + 10;
    return rect().adjusted(left, top, -12, -bottom);
}

void MeterPlot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRect area = curveArea();
    if (area.width() < 2 || area.height() < 2)
        return;
    const QColor text = palette().color(QPalette::Text);
    const QColor grid = palette().color(QPalette::Mid);
    const QFontMetrics metrics = fontMetrics();
    const qint64 from = m_endMs - m_spanMs;

    QVector<PlotSeries::Column> columns;
    if (m_series)
        columns = m_series->columns(from, m_endMs + 1, area.width());
    double low = 0;
    double high = 0;
    bool any = false;
    for (const PlotSeries::Column &column : columns) {
        if (column.count == 0)
            continue;
        low = any ? std::min(low, column.min) : column.min;
        high = any ? std::max(high, column.max) : column.max;
        any = true;
    }
    // A flat line sits in the middle, not on the frame.
    const double pad = high > low ? (high - low) * 0.05 : std::max(std::fabs(high) * 0.001, 0.001);
    // The pad keeps high above low even without values, when the range becomes -0.001 to 0.001, so
    // yOf does not divide by zero and log10 does not get 0.
    low -= pad;
    high += pad;
    const auto yOf = [&](double value) {
        return area.bottom() - (value - low) / (high - low) * (area.height() - 1);
    };

    // Value axis: lines at round values, about four of them.
    const double rough = (high - low) / 4;
    // Values from 12 to 13 are padded to 11.95 to 13.05: rough is 0.275, magnitude 0.1, norm 2.75,
    // so the lines are 0.2 apart from 12.0 to 13.0 and their labels need one decimal.
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double norm = rough / magnitude;
    const double valueStep = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * magnitude;
    const int decimals = std::clamp(int(-std::floor(std::log10(valueStep))), 0, m_decimals);
    for (double value = std::ceil(low / valueStep) * valueStep; value <= high; value += valueStep) {
        const int y = int(std::lround(yOf(value)));
        painter.setPen(grid);
        painter.drawLine(area.left(), y, area.right(), y);
        // Without values the scale is only the pad's, so the lines stay unlabelled.
        if (any) {
            painter.setPen(text);
            painter.drawText(QRect(0, y - metrics.height() / 2, area.left() - 6, metrics.height()),
                             Qt::AlignRight | Qt::AlignVCenter, german.toString(value, 'f', decimals));
        }
    }

    // Time axis in local time, the ticks on whole minutes or hours of the local clock.
    const int labelWidth = metrics.horizontalAdvance(QStringLiteral("00:00"));
    const qint64 step = tickStepMs(m_spanMs, area.width(), labelWidth);
    const qint64 offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(m_endMs).offsetFromUtc()) * 1000;
    // Adding the UTC offset makes the division round in local time, and the + 1 takes the first
    // tick after the left edge: with 10 minute steps, 14:03 leads to 14:10. The right edge's
    // offset serves the whole span.
    qint64 tick = ((from + offsetMs) / step + 1) * step - offsetMs;
    for (; tick <= m_endMs; tick += step) {
        const int x = area.left() + int(double(tick - from) / double(m_spanMs) * (area.width() - 1));
        painter.setPen(grid);
        painter.drawLine(x, area.top(), x, area.bottom() + 3);
        painter.setPen(text);
        const QString label = QDateTime::fromMSecsSinceEpoch(tick).toString(QStringLiteral("HH:mm"));
        painter.drawText(QRect(x - labelWidth, area.bottom() + 4, 2 * labelWidth, metrics.height()),
                         Qt::AlignHCenter | Qt::AlignTop, label);
    }
    painter.setPen(text);
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    painter.drawText(QRect(area.left(), 0, area.width(), area.top()), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("%1 in %2").arg(m_title, m_unit));

    // The curve: within a column from its first over its extremes to its last value, so that the joins
    // between columns stay true and a column's spread shows as a bar.
    painter.setClipRect(area);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    QPolygonF line;
    line.reserve(4 * area.width());
    const auto flush = [&] {
        // A single point between two gaps makes no line and would vanish, so it is drawn as a dot.
        if (line.size() == 1)
            painter.drawPoint(line.first());
        else if (line.size() > 1)
            painter.drawPolyline(line);
        line.clear();
    };
    for (int i = 0; i < columns.size(); ++i) {
        const PlotSeries::Column &column = columns.at(i);
        if (column.count == 0)
            continue;
        if (column.gapBefore)
            flush();
        // Columns were requested at the area's width, so column i is pixel i; the half puts the
        // line on its centre.
        const double x = area.left() + i + 0.5;
        line << QPointF(x, yOf(column.first));
        if (column.count > 1)
            line << QPointF(x, yOf(column.min)) << QPointF(x, yOf(column.max))
                 << QPointF(x, yOf(column.last));
    }
    flush();
    // The focus frame below goes round the whole widget, outside the curve's clip.
    painter.setClipping(false);

    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.backgroundColor = palette().color(QPalette::Base);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}
