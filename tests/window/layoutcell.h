/*
 * Turns an item's place in a grid or box layout into a value that can be compared and printed,
 * with spacers looked up by walking the layout's items.
 */
#pragma once

#include <QBoxLayout>
#include <QGridLayout>
#include <QSpacerItem>

// Where an item sits in its layout. A box layout has one row; its column is the item's index.
struct LayoutCell
{
    // Row and column -1 with spans of 0 mean that no item was found.
    int row = -1;
    int column = -1;
    int rowSpan = 0;
    int columnSpan = 0;

    bool operator==(const LayoutCell &other) const
    {
        return row == other.row && column == other.column && rowSpan == other.rowSpan &&
               columnSpan == other.columnSpan;
    }
};

// A null layout or an index outside 0 to count() - 1 gives the default cell.
inline LayoutCell layoutCellAt(QLayout *layout, int index)
{
    LayoutCell cell;
    if (!layout || index < 0 || index >= layout->count())
        return cell;
    if (auto *grid = qobject_cast<QGridLayout *>(layout)) {
        grid->getItemPosition(index, &cell.row, &cell.column, &cell.rowSpan, &cell.columnSpan);
    } else {
        // The direction of a box is not looked at: the third item of a vertical one is also row 0,
        // column 2.
        cell.row = 0;
        cell.column = index;
        cell.rowSpan = 1;
        cell.columnSpan = 1;
    }
    return cell;
}

// The spacers of a layout with their cells, in item order.
inline QList<QPair<QSpacerItem *, LayoutCell>> spacersOf(QLayout *layout)
{
    // The layout must not be null here, unlike in layoutCellAt.
    QList<QPair<QSpacerItem *, LayoutCell>> spacers;
    for (int i = 0; i < layout->count(); ++i) {
        // The index counts widgets and nested layouts too, so a spacer after two widgets in a box
        // gets column 2.
        if (QSpacerItem *spacer = layout->itemAt(i)->spacerItem())
            spacers.append(qMakePair(spacer, layoutCellAt(layout, i)));
    }
    return spacers;
}

// QtTest finds this overload by the argument's type to print both cells when QCOMPARE fails, and
// frees the string with delete[], hence qstrdup.
inline char *toString(const LayoutCell &cell)
{
    return qstrdup(QByteArray("row ")
                       .append(QByteArray::number(cell.row))
                       .append(" column ")
                       .append(QByteArray::number(cell.column))
                       .append(" span ")
                       .append(QByteArray::number(cell.rowSpan))
                       .append(" x ")
                       .append(QByteArray::number(cell.columnSpan))
                       .constData());
}

Q_DECLARE_METATYPE(LayoutCell)
