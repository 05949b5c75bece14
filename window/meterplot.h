#pragma once

#include <QString>
#include <QWidget>

class PlotSeries;

// A quantity over the last minutes or hours, drawn with QPainter: a local time axis below, the value axis on
// the left, the curve as one bar per pixel column (smallest to largest value) joined from column to column,
// broken where the adapter was away. Screen readers hear its name and, as value and description, the last
// value and the range shown.
class MeterPlot : public QWidget
{
    Q_OBJECT

public:
    explicit MeterPlot(QWidget *parent = nullptr);

    // The series drawn (it must outlive the plot), its title and unit as shown ("Zählerstand", "m³") and the
    // decimals of its values.
    void setSeries(const PlotSeries *series, const QString &title, const QString &unit, int decimals);
    // How far back the plot reaches from its right edge.
    void setSpan(qint64 spanMs, const QString &spanText);
    // The right edge's time (ms since the epoch); the plot repaints.
    void setEnd(qint64 endMs);
    qint64 spanMs() const { return m_spanMs; }
    qint64 endMs() const { return m_endMs; }

    // "12,3456 m³; Bereich 12,1000 bis 12,3456 m³ in der letzten Stunde", or that nothing came yet.
    QString valueText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect curveArea() const;
    QString number(double value) const;
    void announce();

    const PlotSeries *m_series = nullptr;
    QString m_title;
    QString m_unit;
    int m_decimals = 0;
    qint64 m_spanMs = 60LL * 60 * 1000;
    QString m_spanText;
    qint64 m_endMs = 0;
};
