/*
 * Blocks until the user closes the box; the text comes from serialinfo.
 */
#include "missinglibrarybox.h"

#include "link/serialinfo.h"

#include <QMessageBox>

void showMissingLibraryBox()
{
    QMessageBox::critical(nullptr, QString(), serialinfo::missingLibraryText());
}
